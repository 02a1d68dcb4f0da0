#!/usr/bin/env bash
# The demo: a host with the base module on its debug stack, its proc entry
# and its log, then a clean stop; then a host with an emulated card and the
# base module's full stack, which binds the card; then the drive: a prepared
# zone as a SCSI disk, a block written and read back through its node, and
# the drive's counters. Usage: demo.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
vmhost="$build/bin/vmhost"
export VMHOST_DIR="$build/demo-run"

card="$build/demo-card"
rm -rf "$VMHOST_DIR" "$card"
mkdir -m 0700 "$VMHOST_DIR"

started=
on_exit() {
    local rc=$?
    if [ "$rc" != 0 ] && [ -n "$started" ] && [ -e "$VMHOST_DIR/pid" ]; then
        echo "demo failed: stopping the host" >&2
        "$vmhost" stop || { pid=$(cat "$VMHOST_DIR/pid" 2>/dev/null) && kill -9 "$pid"; } || true
        echo "host log: $VMHOST_DIR/vmhost.log" >&2
    fi
    exit "$rc"
}
trap on_exit EXIT

step() {
    echo "\$ vmhost $*"
    "$vmhost" "$@"
}

probe() {
    echo "\$ pxmprobe $*"
    "$build/bin/pxmprobe" "$@"
}

echo "VMHOST_DIR=$VMHOST_DIR"
step start
started=1
step load ztccommon mod_list=d
step modules
step cat /proc/ztccommon
probe dir
probe ls debug
probe read debug ctrl
step dmesg
step stop
started=

step mkcard "$card"
step start --card "$card"
started=1
step load ztccommon
step cat /proc/ztccommon
probe read bus info
step load ztcv2 mod_list=pm
probe read ztcporta info
step stop
started=

# The drive: a formatted, prepared zone is a SCSI disk of the host.
step start --card "$card"
started=1
step load ztccommon
step load ztcv2 eb_per_schan=1024
probe write ztcscha format "*"
probe node /dev/ztca0 ioctl 0x4038A603 "$(printf '0%.0s' $(seq 112))"
step disks
step scsi ztca:C0:T0:L0 120000006000 --in 96

# Three sectors written through the disk node inside a block and read
# back; then the drive's counters.
sectors="$VMHOST_DIR/sectors.bin"
for i in 0 1 2; do printf '%-511s\n' "demo sector $i"; done >"$sectors"
want=$(od -An -v -tx1 "$sectors" | tr -d ' \n')
io_ok=
probe node /dev/ztca:C0:T0:L0 lseek 1536 write @"$sectors" || true
echo "\$ pxmprobe node /dev/ztca:C0:T0:L0 lseek 1536 read 1536"
if got=$("$build/bin/pxmprobe" node /dev/ztca:C0:T0:L0 lseek 1536 read 1536); then
    hex=$(sed -n 3p <<<"$got")
    if [ "$hex" = "$want" ]; then
        io_ok=1
        printf '1536 bytes read back as written, from "%b"\n' "$(sed 's/../\\x&/g' <<<"${hex:0:28}")"
    else
        echo "read back differs from what was written"
    fi
else
    echo "$got"
fi
probe read ztcdrivea0 bdev
step stop
started=
if [ -z "$io_ok" ]; then
    echo "demo failed: the disk did not read back what was written" >&2
    exit 1
fi
