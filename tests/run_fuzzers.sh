#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) in their own build tree and runs each for a bounded time,
# seeded from the recorded streams.  Fails on any crash, hang, leak or
# out-of-bounds access.
#   tests/run_fuzzers.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-fuzz}
seconds=${2:-25}
case "$dir" in /*) ;; *) dir="$top/$dir" ;; esac
data="$top/data"

cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DRECEIVER_FUZZ=ON -DRECEIVER_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" --target fuzz_dispatch fuzz_fields fuzz_platform -j 2

work="$dir/fuzz-work"
rm -rf "$work"
mkdir -p "$work/seed-dispatch" "$work/seed-fields" "$work/corpus-dispatch" "$work/corpus-fields" \
         "$work/seed-platform" "$work/corpus-platform"

# Seeds: the recordings cut into pieces (each behind a mode byte), and
# sentences of every kind the handlers know.
for name in oemv_200911218.gps testglo.rtcm3 testglo.rtcm2; do
  if [ -f "$data/$name" ]; then
    split -b 3000 -a 3 "$data/$name" "$work/piece-$name-"
  fi
done
n=0
for piece in "$work"/piece-*; do
  [ -e "$piece" ] || continue
  n=$((n + 1))
  { printf '\007'; cat "$piece"; } >"$work/seed-dispatch/$n"
  [ $n -ge 120 ] && break
done
rm -f "$work"/piece-*
i=0
while IFS= read -r line; do
  i=$((i + 1))
  printf '%s\r\n' "$line" >"$work/seed-fields/$i"
  { printf '\007'; printf '%s\r\n' "$line"; } >"$work/seed-dispatch/s$i"
done <<'SENTENCES'
$GPGGA,021412.00,3552.37966891,N,13823.37972989,E,2,09,1.0,964.639,M,39.262,M,7.5,0133*70
$GPZDA,021412.00,18,12,2009,00,00*6D
$GNGGA,021412.00,3552.37966891,N,13823.37972989,E,1,09,1.0,964.639,M,39.262,M,,*58
#VERSIONA,COM1,0,55.5,FINESTEERING,1562,1.000,00000000,3681,2724;1,GPSCARD,"OEMV3","DZZ06260030","OEMV3-1.01-2T","3.800","3.000","2009/Dec/09","12:00:00"*a1b2c3d4
#BESTPOSA,COM1,0,60.0,FINESTEERING,1562,515220.000,00000000,0000,1114;SOL_COMPUTED,WAAS,35.8,138.3,964.6,39.2,WGS84,1.0,1.0,2.0,"133",7.0,0.0,9,9,9,0,0,0,0,0*abcdef01
#TIMEA,COM1,0,60.0,FINESTEERING,1562,515220.000,00000000,9924,2724;VALID,1.0e-9,0.0,-15.0,2009,12,18,23,6,45000,VALID*12345678
Fixed position is not correct!
$PTNL,PJK,021412.00,121809,+3971234.123,N,+1234567.890,E,3,09,1.5,EHT+964.639,M*7C
SENTENCES

status=0
run() {
  local target=$1 corpus=$2 seeds=$3 max_len=$4
  echo "fuzzing $target for ${seconds}s"
  if ! (cd "$work" && "$dir/tests/fuzz/$target" "$corpus" "$seeds" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
        >"$work/$target.log" 2>&1); then
    echo "$target FAILED:"
    tail -n 60 "$work/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$work/$target.log" | tail -n 2
  fi
}
run fuzz_dispatch "$work/corpus-dispatch" "$work/seed-dispatch" 16384
run fuzz_fields "$work/corpus-fields" "$work/seed-fields" 4096
# Platform texts: ADC channel files, signal and SIM files, service answers, AT replies.
printf '\0003712345 Raw:4a2c' >"$work/seed-platform/adc"
printf '\001-71 4\n' >"$work/seed-platform/signal"
printf '\002ready\n' >"$work/seed-platform/sim"
printf '\003result=ok\nipv4=10.64.0.2\ndns1=8.8.8.8\n' >"$work/seed-platform/datacall"
printf '\004AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n' >"$work/seed-platform/at"
run fuzz_platform "$work/corpus-platform" "$work/seed-platform" 512

# --- Command interface: COM1 lines, "$$" radio frames, cloud frames, version texts.
cmake --build "$dir" --target fuzz_command -j 2
mkdir -p "$work/seed-command" "$work/corpus-command"
printf '\000log os version\r\nset sn P14260001\r\nset antheight 1.8\r\ntcp client a b c d e 1.2.3.4 2101' >"$work/seed-command/lines"
printf '\001$$SR\x01\x02\x03\x50\r\n' >"$work/seed-command/radio"
printf '\002\xcc\x66\x12\x1c\x00\x01\x00\x00\x00\x00\x04abcd' >"$work/seed-command/cloud"
printf '\003v1.3.8.18' >"$work/seed-command/version"
run fuzz_command "$work/corpus-command" "$work/seed-command" 8192
exit $status
