#!/usr/bin/env bash
# Measures the controller's CPU use (user + system of the whole process) as
# ./run starts it: the simulated board and the panel simulator attached, the
# device threads running, fixed start-up waits at RECEIVER_TIME_SCALE=0.1;
# in two phases:
#   idle    the default logs only, nothing connected;
#   loaded  RANGECMP at 20 Hz, both record users writing it into RINEX at
#           20 Hz, both TCP servers with two clients each, and the NTRIP
#           server uploading RTCM 3 to a local caster stand-in.
# Several controllers can be compared in one run (e.g. an older build copied
# aside): each runs the two phases in a fresh root, one after the other, and
# the table at the end lists the figures side by side.  The machine may be
# shared: use enough seconds per phase (60 or more) so that the figures
# settle, and compare only figures taken in the same run.
# With THREADS=1 each phase also lists the controller's threads by name with
# their CPU and wake-ups per second (voluntary context switches: each time a
# thread blocked and was woken again), and the totals: the number of threads
# and the wake-ups per second of the whole process.
# Usage: bench/controller_cpu.sh [SECONDS per phase, default 30] [J6 ...]
#        (default J6: build/j6 of this tree)
# SETTLE: seconds between the main loop's start and the idle phase (15);
# IDLE_ONLY=1 measures the idle phase only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("$top/build/j6")
shmtool=$top/build/tools/shmtool
oemsim=$top/build/tools/oemsim
panelsim=$top/build/tools/panelsim
results=()

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Per thread: id, name, CPU time in ns (schedstat), voluntary context switches.
thread_table() {
  local task
  for task in /proc/"$1"/task/*; do
    echo "${task##*/} $(cat "$task/comm") $(cut -d' ' -f1 "$task/schedstat")" \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")"
  done 2>/dev/null
}

# One phase: CPU ticks of process $1 over $seconds, as a percentage of one core.
measure() {
  local pid=$1 before after hz threads_before
  hz=$(getconf CLK_TCK)
  [ "${THREADS:-0}" = 1 ] && threads_before=$(thread_table "$pid")
  before=$(ticks "$pid")
  sleep "$seconds"
  after=$(ticks "$pid")
  if [ "${THREADS:-0}" = 1 ]; then
    # Threads that ended or began during the phase count with what they did
    # within it (0 before a thread began).
    local rows
    rows=$(join -a 2 -e 0 -o 2.1,2.2,1.3,1.4,2.3,2.4 <(echo "$threads_before" | sort) <(thread_table "$pid" | sort) |
      awk -v s="$seconds" '{ printf "  %-16s %7.3f %10.1f\n", $2, ($5 - $3) / s / 1e7, ($6 - $4) / s }')
    { echo "  thread             CPU %  wake-ups/s"
      echo "$rows" | sort -k2 -nr
      echo "$rows" | awk '{ n++; w += $3 } END { printf "  %d threads, %.1f wake-ups a second\n", n, w }'; } >&2
  fi
  awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * (a - b) / hz / s }'
}

run_one() {
  local j6bin=$1 root pids=() j6 sim panel caster caster_port p1 p2 idle loaded
  root=$(mktemp -d /tmp/receiver-cpu.XXXXXX)
  export RECEIVER_ROOT=$root
  export RECEIVER_PORT_TCP1=$(free_port) RECEIVER_PORT_TCP2=$(free_port)
  export RECEIVER_PORT_UPGRADE=$(free_port) RECEIVER_PORT_CLOUD=$(free_port)
  p1=$RECEIVER_PORT_TCP1 p2=$RECEIVER_PORT_TCP2
  "$top/scripts/make-root.sh" "$root" >/dev/null
  "$oemsim" --root "$root" >"$root/sim.log" 2>&1 &
  sim=$!
  until grep -q "ready:" "$root/sim.log" 2>/dev/null; do sleep 0.2; done
  "$panelsim" --root "$root" --quiet >"$root/panel.log" 2>&1 </dev/null &
  panel=$!
  until grep -q "ready:" "$root/panel.log" 2>/dev/null; do sleep 0.2; done
  RECEIVER_TIME_SCALE=${RECEIVER_TIME_SCALE:-0.1} "$j6bin" >"$root/j6.log" 2>&1 &
  j6=$!
  pids=("$j6" "$sim" "$panel")
  # shellcheck disable=SC2064
  trap "kill ${pids[*]} 2>/dev/null; wait 2>/dev/null; RECEIVER_ROOT=$root $shmtool remove >/dev/null 2>&1 || true" EXIT
  until grep -q "main loop running" "$root/j6.log" 2>/dev/null; do sleep 0.5; done
  # Past the start-up device checks (the panel and radio check takes 10 s).
  sleep "${SETTLE:-15}"
  idle=$(measure "$j6")
  loaded=-
  if [ "${IDLE_ONLY:-0}" = 1 ]; then
    results+=("$(printf '%-40s %8s %% %8s' "$j6bin" "$idle" "$loaded")")
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
    "$shmtool" remove >/dev/null 2>&1 || true
    trap - EXIT
    rm -rf "$root"
    return
  fi

  # The caster: accepts the upload with the NTRIP 1 reply and throws the data
  # away (str2str's ntripc serves clients; it does not take SOURCE uploads).
  caster_port=$(free_port)
  printf '#!/bin/sh\nprintf "ICY 200 OK\\r\\n\\r\\n"\nexec cat >/dev/null\n' >"$root/caster.sh"
  chmod +x "$root/caster.sh"
  socat TCP-LISTEN:"$caster_port",reuseaddr,fork EXEC:"$root/caster.sh",nofork >/dev/null 2>&1 &
  caster=$!
  pids+=("$caster")
  s() { "$shmtool" "$@" >/dev/null; }
  s set config TCP1.WorkMode 2 TCP1.Enable 1 TCP1.DS-TYPE R30
  s set config TCP2.WorkMode 2 TCP2.Enable 1 TCP2.DS-TYPE NMEA TCP2.DS-NMEA-T 1,1,1 TCP2.DS-NMEA-E 1,1,1
  s op save 30
  # Both users record RINEX 3.02 with the observations at 20 Hz (the first
  # CUSTOM entry is RANGECMP).
  s set config REC1.FileType 2 REC1.Enable 1 REC1.DS-TYPE CUSTOM REC1.DS-CUSTOM-T 20,-128,-128,-128,-128,-128,-128,-128
  s op record1 30
  s set config REC2.FileType 2 REC2.Enable 1 REC2.DS-TYPE CUSTOM REC2.DS-CUSTOM-T 20,-128,-128,-128,-128,-128,-128,-128
  s op record2 30
  s set monitor Rec1UserState 1
  s set monitor Rec2UserState 1
  s set config NtripServer.CasterIP 127.0.0.1 NtripServer.CasterPort "$caster_port" NtripServer.Password pw \
    NtripServer.MountPoint BENCH NtripServer.DS-TYPE R30 NtripServer.DS-EN 1
  s op ntrip-server 30
  s set monitor DSUpdateFlag 1
  sleep 2
  # 20 Hz observations through operation 63 (a raw board command).
  s set monitor OperateArgument --text $'log com2 rangecmpb ontime 0.05\r\n'
  s op 63 10
  for port in "$p1" "$p1" "$p2" "$p2"; do
    socat -u "TCP:127.0.0.1:$port" OPEN:/dev/null >/dev/null 2>&1 &
    pids+=($!)
  done
  # shellcheck disable=SC2064
  trap "kill ${pids[*]} 2>/dev/null; wait 2>/dev/null; RECEIVER_ROOT=$root $shmtool remove >/dev/null 2>&1 || true" EXIT
  sleep 5
  loaded=$(measure "$j6")
  local rinex
  rinex=$(find "$root/mnt" -type f -newer "$root/j6.log" 2>/dev/null | wc -l)
  echo "$j6bin: idle $idle %, loaded $loaded % ($(grep -o 'bytes_out=[0-9]*' "$root/var/run/oemsim.state"), $rinex files on the card, counters:" \
    "$(RECEIVER_ROOT=$root "$shmtool" counters 2>/dev/null | grep -v "^#" | grep -v " 0$" | tr "\n" " "))" >&2
  results+=("$(printf '%-40s %8s %% %8s %%' "$j6bin" "$idle" "$loaded")")
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  "$shmtool" remove >/dev/null 2>&1 || true
  trap - EXIT
  rm -rf "$root"
}

for b in "${binaries[@]}"; do
  run_one "$b"
done
echo "CPU of one core, $seconds s per phase (user + system of the controller process):"
printf '%-40s %10s %10s\n' "controller" "idle" "loaded"
for r in "${results[@]}"; do echo "$r"; done
