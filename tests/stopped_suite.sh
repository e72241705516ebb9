#!/usr/bin/env bash
# Stops the end-to-end suite with SIGTERM while a case holds a loop device
# and a mount, as a person or a test runner may, and checks that the suite
# leaves nothing behind: no loop device over a file of its directory, no
# mount in it, no process holding it, and the directory empty. Needs root.
#
# Usage: stopped_suite.sh MAIN_TEST TOOL [ARGS...]   (with the suite's environment)
set -euo pipefail
# (77: skipped, which ctest counts as such, where there is no root.)
[ "$(id -u)" -eq 0 ] || { echo "stopped_suite.sh: needs root"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Loop devices over files in $work, from the kernel's own list.
loops() {
  local file
  for file in /sys/block/loop*/loop/backing_file; do
    [ -e "$file" ] && grep -l "^$work/" "$file" || true
  done
}
TMPDIR=$work "$1" --gtest_filter='holders/loop_or_mount_test.*' "${@:2}" >"$work.log" 2>&1 &
suite=$!
# Stopped in a case that has a loop device, as soon as it has one.
stopped=false
for _ in $(seq 2000); do
  if [ -n "$(loops)" ]; then
    kill -TERM "$suite"
    stopped=true
    break
  fi
  sleep 0.005
done
wait "$suite" || true
$stopped || { echo "no case attached a loop device"; cat "$work.log"; exit 1; }
# What the suite left, once its janitor has swept.
for _ in $(seq 500); do
  [ -z "$(loops)" ] && [ -z "$(ls -A "$work")" ] && break
  sleep 0.01
done
status=0
[ -z "$(loops)" ] || { echo "left attached: $(loops)"; status=1; }
! grep " $work/" /proc/*/mountinfo 2>/dev/null | head -3 | grep . || { echo "left mounted"; status=1; }
[ -z "$(ls -A "$work")" ] || { echo "left in $work: $(ls -A "$work")"; status=1; }
rm -f "$work.log"
exit "$status"
