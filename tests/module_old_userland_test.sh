#!/usr/bin/env bash
# Runs the staged module controller (cmake --install --strip of the armhf
# build) on an older C library than the build machine's: qemu-arm with
# Debian 11's armhf libc6 as the only userland, the PC's simulated OEM board
# (oemsim) at the far end of its board line and the PC's shmtool as the web
# server.  Passes when the controller reaches its main loop, answers
# operations, frames RTCM 3 to a TCP client and writes a RINEX observation
# file onto the card.
#   module_old_userland_test.sh CMAKE BUILD_DIR SYSROOT HOST_TOOLS_DIR
set -euo pipefail
cmake=$1
build=$2
sysroot=$3
tools=$4
top=$(cd "$(dirname "$0")/.." && pwd)
qemu=$(command -v qemu-arm-static || command -v qemu-arm)
say() { echo "old userland: $*"; }
fail() { echo "old userland: FAILED: $*" >&2; exit 1; }

for tool in oemsim shmtool; do
  [ -x "$tools/$tool" ] || fail "no PC $tool in $tools (build the plain tree's oemsim and shmtool first)"
done
libc=$(ls "$sysroot"/lib/arm-linux-gnueabihf/libc-*.so 2>/dev/null | head -n 1)
[ -n "$libc" ] || fail "no armhf C library under $sysroot"

work=$(mktemp -d "${TMPDIR:-/tmp}/old-userland.XXXXXX")
sim_pid=
j6_pid=
cleanup() {
  for pid in $j6_pid $sim_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  RECEIVER_ROOT=$work/root "$tools/shmtool" remove >/dev/null 2>&1 || true
  if [ "${1:-}" = keep ]; then
    say "left in $work"
  else
    rm -rf "$work"
  fi
}
trap 'cleanup' EXIT
trap 'exit 1' INT TERM

stage=$work/stage
"$cmake" --install "$build" --prefix "$stage" --strip >/dev/null
"$top/scripts/check-install.sh" "$stage" --arm

root=$work/root
"$top/scripts/make-root.sh" "$root" >/dev/null
source "$top/scripts/ports.sh"
pick_port 12345; export RECEIVER_PORT_TCP1=$REPLY
pick_port 12346; export RECEIVER_PORT_TCP2=$REPLY
pick_port 17777; export RECEIVER_PORT_UPGRADE=$REPLY
pick_port 59510; export RECEIVER_PORT_CLOUD=$REPLY
export RECEIVER_ROOT=$root RECEIVER_TIME_SCALE=0.1
log=$root/var/log/controller.log
simlog=$root/var/log/oemsim.log

wait_for() {  # wait_for SECONDS WHAT COMMAND...: until the command succeeds
  local limit=$1 what=$2 start=$SECONDS
  shift 2
  until "$@"; do
    [ $((SECONDS - start)) -lt "$limit" ] || { tail -n 40 "$log" >&2 || true; fail "$what within $limit s"; }
    for pid in $sim_pid $j6_pid; do
      kill -0 "$pid" 2>/dev/null || { tail -n 40 "$log" "$simlog" >&2 || true; fail "process $pid ended while waiting for $what"; }
    done
    sleep 0.5
  done
}
has_text() { grep -aq "$2" "$1" 2>/dev/null; }

"$tools/oemsim" --root "$root" >"$simlog" 2>&1 &
sim_pid=$!
wait_for 20 "the simulated board" has_text "$simlog" "ready:"

# qemu's -L: the program's interpreter and every library it loads come from
# the old userland.
"$qemu" -L "$sysroot" "$stage/app/j6" >"$log" 2>&1 </dev/null &
j6_pid=$!
wait_for 180 "the main loop" has_text "$log" "main loop running"
say "main loop reached under $("$qemu" --version | head -n 1)"

# The emulated program's libraries are mapped into qemu's own process.
maps=$(grep -o '/[^ ]*\.so[^ ]*' "/proc/$j6_pid/maps" | sort -u)
grep -qx "$libc" <<<"$maps" || fail "the controller did not load $libc: $maps"
say "C library in use: $libc"
! grep -q '^/usr/lib/arm-linux-gnueabihf\|^/lib/arm-linux-gnueabihf' <<<"$maps" ||
  fail "the controller loaded the build machine's armhf libraries"

# The web server's way: settings, then operations the controller answers.
RECEIVER_ROOT=$root "$top/scripts/demo.sh" "$tools/shmtool" >/dev/null ||
  fail "an operation was not answered"
answer=$("$tools/shmtool" op save 30) || fail "the save operation was not answered: $answer"
say "operation answered: $answer"

# A TCP client of TCP1 receives whole RTCM 3 frames (CRC-24Q checked).
frames=$work/tcp1.bin
check_rtcm() {
  timeout 15 socat -u "TCP:127.0.0.1:$RECEIVER_PORT_TCP1" - >"$frames" 2>/dev/null || true
  perl -e '
    local $/; my $d = <STDIN>; my @b = unpack("C*", $d); my ($good, %types) = (0);
    sub crc { my $c = 0; for my $x (@_) { $c ^= $x << 16;
      for (1..8) { $c <<= 1; $c ^= 0x1864CFB if $c & 0x1000000; } } $c & 0xFFFFFF }
    for (my $i = 0; $i + 6 <= @b; $i++) {
      next unless $b[$i] == 0xD3 && ($b[$i+1] & 0xFC) == 0;
      my $n = (($b[$i+1] & 3) << 8) | $b[$i+2]; my $end = $i + 3 + $n;
      next if $end + 3 > @b;
      next unless crc(@b[$i .. $end-1]) == (($b[$end] << 16) | ($b[$end+1] << 8) | $b[$end+2]);
      $good++; $types{($b[$i+3] << 4) | ($b[$i+4] >> 4)} = 1; $i = $end + 2;
    }
    print "$good frames, types ", join(",", sort { $a <=> $b } keys %types), "\n";
    exit($good > 0 && $types{1004} ? 0 : 1);
  ' <"$frames"
}
summary=$(check_rtcm) || fail "no checked RTCM 3 observation frame reached the TCP client ($(stat -c %s "$frames") bytes: $summary)"
say "TCP1 client received $summary"

# REC2 writes RINEX 3.02 onto the card: a header and at least one epoch.
card=$root/mnt/mmc/mmcblk0
rinex_epoch() {
  local f
  for f in $(find "$card" -type f -iname '*.[0-9][0-9]o' 2>/dev/null); do
    grep -q 'END OF HEADER' "$f" && grep -q '^> [0-9]\{4\} ' "$f" && { echo "$f"; return 0; }
  done
  return 1
}
wait_for 120 "a RINEX observation epoch on the card" rinex_epoch >/dev/null
say "RINEX file written: $(rinex_epoch | sed "s|^$card/||")"
say "passed"
