#!/usr/bin/env bash
# The demo: a host with the base module on its debug stack, its proc entry
# and its log, then a clean stop; then a host with an emulated card and the
# base module's full stack, which binds the card. Usage: demo.sh BUILD_DIR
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
step stop
started=
