#!/usr/bin/env bash
# Measures the controller's CPU use (user + system) with the simulated board:
# idle (the default logs only), then streaming RANGECMP observations at 1 Hz
# and at 20 Hz.  Usage: bench/controller_cpu.sh [seconds per phase, default 30]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
root=$(mktemp -d /tmp/receiver-cpu.XXXXXX)
export RECEIVER_ROOT=$root
"$top/scripts/make-root.sh" "$root"
shmtool=$top/build/tools/shmtool
"$top/build/tools/oemsim" --root "$root" >"$root/sim.log" 2>&1 &
sim=$!
until grep -q "ready:" "$root/sim.log"; do sleep 0.2; done
"$top/build/j6" >"$root/j6.log" 2>&1 &
j6=$!
trap 'kill $j6 $sim 2>/dev/null; wait $j6 $sim 2>/dev/null; "$shmtool" remove >/dev/null 2>&1 || true' EXIT
until grep -q "main loop running" "$root/j6.log"; do sleep 0.5; done
sleep 3

ticks() { awk '{print $14 + $15}' "/proc/$j6/stat"; }
measure() {
  local before after hz
  hz=$(getconf CLK_TCK)
  before=$(ticks)
  sleep "$seconds"
  after=$(ticks)
  awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$seconds" -v what="$1" \
    'BEGIN { printf "%-28s %6.2f %% of one core (%d ticks in %d s)\n", what, 100 * (a - b) / hz / s, a - b, s }'
}
board() {  # sends a raw command to the board through operation 63
  "$shmtool" set monitor OperateArgument --text "$1"$'\r\n' >/dev/null
  "$shmtool" op 63 10 >/dev/null
}

measure "idle (default logs)"
board "log com2 rangecmpb ontime 1"
sleep 2
measure "RANGECMP at 1 Hz"
board "log com2 rangecmpb ontime 0.05"
sleep 2
measure "RANGECMP at 20 Hz"
grep -o 'bytes_out=[0-9]*' "$root/var/run/oemsim.state"
