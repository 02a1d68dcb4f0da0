#!/bin/bash
# ndm_bench refuses what it cannot run with its usage text and exit 2, before
# it measures anything.
bench=$1
fails=0
while IFS='|' read -r what args; do
    [ -z "$what" ] && continue
    # shellcheck disable=SC2086
    err=$("$bench" $args 2>&1 >/dev/null)
    rc=$?
    if [ "$rc" != 2 ] || ! grep -q '^usage: ndm_bench' <<<"$err"; then
        echo "FAIL $what ($args): exit $rc"
        echo "$err" | head -5
        fails=$((fails + 1))
    fi
done <<'CASES'
queue depth 0|--qd 0
queue depth in a list|--qd 1,0
queue depth not a number|--qd 8x
empty list entry|--qd 1,,8
no submitters|--threads 0
negative submitters|--threads -1
submitters not a number|--threads four
more submitters than DUs|--threads 1,999
seconds not a number|--seconds fast
seconds 0|--seconds 0
erase blocks not a number|--eb-per-schan 6.4
no mapped blocks|--mapped 0
value missing|--qd
unknown option|--depth 8
CASES
[ "$fails" = 0 ] && echo "all refused"
exit $((fails != 0))
