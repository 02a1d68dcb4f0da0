#!/bin/bash
# A bench (ndm_bench, disk_io or gc_wa) refuses what it cannot run with its usage
# text and exit 2, before it measures anything.
bench=$1
name=$(basename "$bench")
fails=0
common='queue depth 0|--qd 0
queue depth in a list|--qd 1,0
queue depth not a number|--qd 8x
empty list entry|--qd 1,,8
no submitters|--threads 0
negative submitters|--threads -1
submitters not a number|--threads four
seconds not a number|--seconds fast
seconds 0|--seconds 0
erase blocks not a number|--eb-per-schan 6.4
value missing|--qd
unknown option|--depth 8'
case $name in
ndm_bench)
    own='more submitters than DUs|--threads 1,999
no mapped blocks|--mapped 0' ;;
disk_io)
    own='more threads than CPUs|--threads 1,9999
queue depth past the job'"'"'s limit|--qd 1025
span not a whole number of requests|--span 6000
span 0|--span 0
span with an unknown unit|--span 8T
span past the disk|--span 1024G' ;;
gc_wa)
    own='more threads than CPUs|--threads 9999
a list of submitters|--threads 1,4
queue depth past its limit|--qd 1025
spare 0|--gc-spare-pct 0
spare past 99|--gc-spare-pct 100
a flag given a value|--full 1' ;;
*)
    echo "unknown bench $name"
    exit 1 ;;
esac
while IFS='|' read -r what args; do
    [ -z "$what" ] && continue
    # shellcheck disable=SC2086
    err=$("$bench" $args 2>&1 >/dev/null)
    rc=$?
    if [ "$rc" != 2 ] || ! grep -q "^usage: $name" <<<"$err"; then
        echo "FAIL $what ($args): exit $rc"
        echo "$err" | head -5
        fails=$((fails + 1))
    fi
done <<<"$common
$own"
[ "$fails" = 0 ] && echo "all refused"
exit $((fails != 0))
