#!/usr/bin/env bash
# Runs COMMAND, the device's end-to-end suite with every run of the tool in
# the old-kernel shim under qemu -strace, logging to LOGDIR/PID.log;
# then audits the guest syscalls that those runs made. Each must be one that
# the target's oldest kernel has (KNOWN in CALLS_HEADER), or have answered
# ENOSYS every time, as it did there. Each must also be one that the app
# system-call filter of every release allows for the build's ABI (APP_TABLE,
# tests/app_syscalls.txt): an app's process dies at any other, ENOSYS or not.
# Prints the list of calls made, and writes it to LIST as well. Fails if
# COMMAND fails, if no run was logged, if a log was cut short, or if any call
# breaks a rule. The suite renames each run's log as the run ends
# (MARKPATCH_RUN_LOGS): run-N.log, or run-N.killed-in-CALL.log for a run
# that it killed in CALL.
#
# Usage: syscall_audit.sh LOGDIR CALLS_HEADER APP_TABLE ABI LIST COMMAND [ARGS...]
set -euo pipefail
logs=$1 calls=$2 app_table=$3 abi=$4 list=$5
shift 5
rm -rf "$logs"
mkdir -p "$logs"
export MARKPATCH_RUN_LOGS=$logs
"$@"

shopt -s nullglob
files=("$logs"/*.log)
[ ${#files[@]} -gt 0 ] || { echo "no run of the tool was logged in $logs"; exit 1; }
for file in "${files[@]}"; do
  # A log by process ID alone is of a process that the suite did not run.
  [[ $file =~ /run-[0-9]+(\.killed-in-[a-z0-9_]+)?\.log$ ]] || { echo "$file is not the log of a run"; exit 1; }
  # A run logs its calls from its start: an empty log was cut short at once.
  [ -s "$file" ] || { echo "the log $file is empty: it was cut short"; exit 1; }
done

# qemu logs "PID name(ARGS) = RESULT", "PID exit_group(N)" (which does not
# return), "PID name(ARGS)" for a call that the run was killed in, or "PID
# Unknown syscall N" for a call that it has no name for, and then no result:
# there the shim vouches, as it kills the run when a call that the old
# kernel lacked answers anything but ENOSYS. A run's log is of one process
# and ends in its last call, whole, and no other line lacks a result:
# exit_group, or for a run that the suite killed, the call that it was
# killed in. A log that ends otherwise was cut short (by a file-size limit,
# say), and the calls after the cut went unseen.
release=$(sed -n 's/^#define OLD_KERNEL_RELEASE "\(.*\)"$/\1/p' "$calls")
status=0
rows=$(awk -v table="$app_table" -v abi="$abi" '
  BEGIN {
    while ((getline line < table) > 0) {
      n = split(line, f, " ")
      if (f[1] == "release") { releases++; release_at[f[2]] = releases; release_name[releases] = f[2] }
      else if (f[1] == abi) { first[f[2]] = release_at[f[3]]; last[f[2]] = n > 3 ? release_at[f[4]] : 1000 }
    }
    if (!releases) { print "no releases in " table > "/dev/stderr"; exit 1 }
  }
  # The releases whose app filter kills the process at `name`, or "".
  function killed_on(name,    i, list) {
    list = ""
    for (i = 1; i <= releases; i++)
      if (!(name in first) || i < first[name] || i > last[name]) list = list (list == "" ? "" : ",") release_name[i]
    return list
  }
  # Whether the log before this one ended as its run did: in exit_group, or
  # in the call that the suite killed it in, whole.
  function check_end(    last) {
    if (current == "") return
    last = match(current, /\.killed-in-[a-z0-9_]+\.log$/) ? substr(current, RSTART + 11, RLENGTH - 15) : "exit_group"
    if (ended != last || !ended_whole) {
      print "the log " current " ends before its run did: it was cut short" > "/dev/stderr"; bad = 1
    }
  }
  FNR == NR {
    if (match($0, /(KNOWN|NEWER)\([0-9]+, [a-z0-9_]+\)/)) {
      split(substr($0, RSTART, RLENGTH), f, /[(, )]+/)
      name_of[f[2]] = f[3]
      known[f[3]] = f[1] == "KNOWN"
    }
    next
  }
  FNR == 1 { check_end(); current = FILENAME; ended = ""; process = $1 }
  ended != "" {
    print "in " FILENAME ", a call logged after the one that ended the run: " $0 > "/dev/stderr"; bad = 1; next
  }
  $1 != process {
    print "in " FILENAME ", a call of another process: " $0 > "/dev/stderr"; bad = 1; next
  }
  {
    if ($0 ~ /^[0-9]+ Unknown syscall [0-9]+$/) {
      name = $4 in name_of ? name_of[$4] : "syscall-" $4
      result = "not logged"
      unlogged[name] = 1
    } else if ($0 ~ /^[0-9]+ [a-z_][a-z0-9_]*\(/) {
      name = substr($2, 1, index($2, "(") - 1)
      at = index($0, ") = ")
      # A call with no result ends the run: exit_group, or one that the
      # suite killed the run in, taken as answered.
      if (!at) {
        ended = name
        ended_whole = $0 ~ /\)$/
      }
      result = at ? substr($0, at + 4) : (name == "exit_group" ? "none" : "killed during it")
    } else {
      print "cannot read this line of " FILENAME ": " $0 > "/dev/stderr"; bad = 1; next
    }
    made[name]++
    if (result != "-1 errno=38 (Function not implemented)" && result != "not logged") answered[name] = 1
  }
  END {
    check_end()
    for (name in made) {
      if (name in known && known[name]) verdict = "has it"
      else if (name in answered) { verdict = "LACKS IT, AND IT ANSWERED"; bad = 1 }
      else if (name in unlogged) verdict = "lacks it: not logged by qemu, so ENOSYS (the shim kills any other answer)"
      else verdict = "lacks it: ENOSYS every time"
      killed = killed_on(name)
      if (killed != "") { verdict = verdict "; THE APP FILTER KILLS IT ON " killed; bad = 1 }
      else verdict = verdict "; every app filter allows it"
      printf "%-18s %8d  %s\n", name, made[name], verdict
    }
    exit bad
  }' "$calls" "${files[@]}" | sort) || status=$?
{
  printf '%-18s %8s  %s\n' "guest syscall" calls "Linux $release; the $abi app filter of releases $(awk '$1 == "release" { printf "%s%s", s, $2; s = ", " }' "$app_table")"
  echo "$rows"
  echo "syscalls: $(wc -l <<<"$rows") made by ${#files[@]} runs of the tool:" $(awk '{ print $1 }' <<<"$rows")
} | tee "$list"
exit "$status"
