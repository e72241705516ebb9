#!/usr/bin/env bash
# Stops the end-to-end suite with SIGTERM in the middle of a case, as a
# person or a test runner may, and checks that the suite leaves nothing
# behind: no loop device over a file of its directory, no mount in it, no
# process holding a file in it, and the directory empty. It is stopped twice:
# once a case has a loop device with a file system mounted from it, and once
# a case has another program (qemu, a daemon of its own) holding its file
# open. Needs root.
#
# Usage: stopped_suite.sh MAIN_TEST TOOL [ARGS...]   (with the suite's environment)
set -euo pipefail
# (77: skipped, which ctest counts as such, where there is no root.)
[ "$(id -u)" -eq 0 ] || { echo "stopped_suite.sh: needs root"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work" "$work.log"' EXIT
# Loop devices over files in $work, from the kernel's own list.
loops() {
  local file
  for file in /sys/block/loop*/loop/backing_file; do
    [ -e "$file" ] && grep -l "^$work/" "$file" || true
  done
}
# Mounts in $work, in any process's mount namespace.
mounts() {
  grep -h " $work/" /proc/[0-9]*/mountinfo 2>/dev/null | head -3 || true
}
# Processes that hold a file in $work open.
holders() {
  local fd pid
  for fd in /proc/[0-9]*/fd/*; do
    pid=${fd#/proc/}
    pid=${pid%%/*}
    case $(readlink "$fd" 2>/dev/null) in "$work"/*) echo "$pid" ;; esac
  done | sort -u
}

status=0
# stop FILTER POINT: runs the cases FILTER, which stop the suite with SIGTERM
# at POINT (MARKPATCH_STOP_AT), and checks what is left.
stop() {
  local filter=$1 point=$2 ended=0
  TMPDIR=$work MARKPATCH_STOP_AT=$point "$main_test" --gtest_filter="$filter" "${tool[@]}" >"$work.log" 2>&1 ||
    ended=$?
  # 143: ended by SIGTERM, at the point; anything else never came there.
  [ "$ended" -eq 143 ] || { echo "the suite never stopped where $point: status $ended"; cat "$work.log"; status=1; return; }
  # What the suite left, once its janitor has swept.
  for _ in $(seq 500); do
    [ -z "$(loops)" ] && [ -z "$(mounts)" ] && ! pgrep -f "$work/" >/dev/null && [ -z "$(ls -A "$work")" ] && break
    sleep 0.01
  done
  [ -z "$(loops)" ] || { echo "stopped where $point: left attached: $(loops)"; status=1; }
  [ -z "$(mounts)" ] || { echo "stopped where $point: left mounted: $(mounts)"; status=1; }
  [ -z "$(holders)" ] || { echo "stopped where $point: left running: $(holders)"; kill -KILL $(holders); status=1; }
  [ -z "$(ls -A "$work")" ] || { echo "stopped where $point: left in $work: $(ls -A "$work")"; status=1; }
  rm -rf "${work:?}"/* "$work.log"
}

main_test=$1
tool=("${@:2}")
stop 'holders/loop_or_mount_test.*/device_of_mount' mounted
stop 'holders/open_holder_test.*/qemu' 'held by qemu'
exit "$status"
