#!/bin/bash
# A host's mounts end to end through vmhost and the FTL stand-in: a fresh
# card made and formatted, "ftl prepare", the first "ftl mount" timed, then
# the first erase pass timed until every pool holds renewed alternates, the
# unmount, and a second mount (the log's pre-allocated segments are on flash
# then and the replay walks them) with its unmount. Prints one row per card
# with the seconds of each stage. Not a test: about a minute on a type-5 card.
#   bench/mount_bench.sh [BUILD_DIR] [--device ID]...   (default: 0x41 and the default card)
set -u
build=${1:-build}
[ $# -gt 0 ] && shift
devices=()
while [ $# -gt 0 ]; do
    case $1 in
    --device) devices+=("$2"); shift 2 ;;
    --seconds) shift 2 ;;       # make bench hands every bench the same options
    *) echo "usage: mount_bench.sh [BUILD_DIR] [--device ID]..." >&2; exit 2 ;;
    esac
done
[ ${#devices[@]} -eq 0 ] && devices=(0x41 default)
vmhost=$build/bin/vmhost
probe=$build/bin/pxmprobe
[ -x "$vmhost" ] && [ -x "$probe" ] || { echo "mount_bench: no $vmhost or $probe" >&2; exit 2; }

tmp=$(mktemp -d)
run=$tmp/run
export VMHOST_DIR=$run
cleanup() {
    "$vmhost" --dir "$run" stop >/dev/null 2>&1
    rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }
stub() {
    "$probe" write ftlstub ctl "$1" >/dev/null
    local l
    l=$("$probe" read ftlstub ctl | sed -n 4p)
    case $l in *" rc 0"*) ;; *) echo "mount_bench: $1: $l" >&2; return 1 ;; esac
}
# Every pool renewed: no line of "alt_info" with ALF set or no segment.
renewed() {
    local t
    t=$("$probe" read ztcdrivea0 alt_info | sed -n '5,$p')
    [ -n "$t" ] && ! awk '$2 < 0 || $7 != 0 { bad = 1 } END { exit !bad }' <<<"$t"
}
printf '%-8s %10s %10s %10s %10s %10s\n' card mount_s erase_s unmount_s remount_s unmount_s
for dev in "${devices[@]}"; do
    opts=()
    [ "$dev" != default ] && opts=(--device "$dev")
    "$vmhost" mkcard "$tmp/C" "${opts[@]}" >/dev/null || exit 1
    "$vmhost" --dir "$run" start --card "$tmp/C" >/dev/null || exit 1
    "$vmhost" --dir "$run" load ztccommon >/dev/null || exit 1
    "$vmhost" --dir "$run" load ztcv2_ftlstub eb_per_schan=1024 >/dev/null || exit 1
    "$probe" write ztcscha format '*' >/dev/null || exit 1
    stub "ftl prepare 0" || exit 1
    t0=$(now)
    stub "ftl mount 0" || exit 1
    t1=$(now)
    until renewed; do sleep 0.1; done
    t2=$(now)
    stub "ftl unmount 0" || exit 1
    t3=$(now)
    stub "ftl mount 0" || exit 1
    t4=$(now)
    stub "ftl unmount 0" || exit 1
    t5=$(now)
    awk -v d="$dev" -v a="$t0" -v b="$t1" -v c="$t2" -v e="$t3" -v f="$t4" -v g="$t5" 'BEGIN {
        printf "%-8s %10.1f %10.1f %10.1f %10.1f %10.1f\n", d, b - a, c - b, e - c, f - e, g - f }'
    "$vmhost" --dir "$run" stop >/dev/null
    rm -rf "$tmp/C"
done
