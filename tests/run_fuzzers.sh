#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, optimised (-O2) with the address
# and undefined-behaviour sanitizers, in their own build tree, and runs each
# for a bounded number of executions (and at most a bounded time), seeded from
# the recorded streams and from typical network exchanges.  Fails on any
# crash, hang, leak, out-of-bounds access or broken invariant.
#   tests/run_fuzzers.sh [BUILD_DIR] [SECONDS_PER_TARGET] [RUNS_PER_TARGET]
# tests/run_fuzzers_long.sh runs the same targets ten million times each.
# The dispatch target works per byte: its inputs are kept to
# FUZZ_DISPATCH_MAX_LEN bytes (1024 here, 4096 in the long run).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-fuzz}
seconds=${2:-40}
runs=${3:-300000}
case "$dir" in /*) ;; *) dir="$top/$dir" ;; esac
data="$top/data"
targets="fuzz_dispatch fuzz_fields fuzz_ntrip_response fuzz_sourcetable fuzz_tcp_request fuzz_ntrip_server fuzz_platform fuzz_command fuzz_bt_channel fuzz_ins fuzz_console_form fuzz_display_text"
targets="$targets fuzz_cloud"
targets="$targets fuzz_update_package fuzz_upgrade_channel"

cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DRECEIVER_FUZZ=ON -DRECEIVER_BENCHMARKS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$dir" --target $targets -j "$(nproc)"

work="$dir/fuzz-work"
rm -rf "$work"
for t in $targets; do
  mkdir -p "$work/seed-$t" "$work/corpus-$t"
done

# Dispatch seeds: the recordings cut into pieces (each behind a mode byte),
# and sentences of every kind the handlers know.
for name in oemv_200911218.gps testglo.rtcm3 testglo.rtcm2; do
  if [ -f "$data/$name" ]; then
    split -b 3000 -a 3 "$data/$name" "$work/piece-$name-"
  fi
done
n=0
for piece in "$work"/piece-*; do
  [ -e "$piece" ] || continue
  n=$((n + 1))
  { printf '\007'; cat "$piece"; } >"$work/seed-fuzz_dispatch/$n"
  [ $n -ge 120 ] && break
done
rm -f "$work"/piece-*
i=0
while IFS= read -r line; do
  i=$((i + 1))
  printf '%s\r\n' "$line" >"$work/seed-fuzz_fields/$i"
  { printf '\007'; printf '%s\r\n' "$line"; } >"$work/seed-fuzz_dispatch/s$i"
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

# Caster responses (mode byte, receive size, response), source tables,
# client requests and caster replies.
seed() { printf "$2" >"$work/seed-$1/$3"; }
seed fuzz_ntrip_response '\000\377ICY 200 OK\r\n\323\000\023RTCM' icy
seed fuzz_ntrip_response '\000\003ICY 200 OK\r\nServer: caster\r\n\r\nfYpK@Ab' icy-header
seed fuzz_ntrip_response '\002\007ICY 200 OK\r\nabc' icy-close
seed fuzz_ntrip_response '\000\020HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n' chunked
seed fuzz_ntrip_response '\000\100HTTP/1.0 200 OK\r\nContent-Type: gnss/data\r\n\r\n\323\000\001x' http
seed fuzz_ntrip_response '\001\001a;b\r\nxxxxxxxxxx\r\n' chunks-only
seed fuzz_ntrip_response '\000\377HTTP/1.1 401 Unauthorized\r\n\r\n' refused
seed fuzz_sourcetable 'SOURCETABLE 200 OK\r\nServer: x\r\n\r\nCAS;caster;2101;x;none;0;DEU;50.0;8.0;0.0.0.0;0;none\r\nNET;N1;x\r\nSTR;M001;Town;RTCM 3.2;1004(1),1012(1);2;GPS+GLO;NET1;DEU;50.1;8.6;1;0;sNTRIP;none;B;N;9600;\r\nSTR;B;b;CMR\r\nENDSOURCETABLE\r\n' table
seed fuzz_tcp_request '\010GET / HTTP/1.0\r\nUser-Agent: NTRIP x\r\n\r\nJ6TEST01' root
seed fuzz_tcp_request '\010GET /J6TEST01 HTTP/1.0\r\n\r\nJ6TEST01' mount
seed fuzz_tcp_request '\010GET /OTHER HTTP/1.1\r\nHost: x\r\n\r\nJ6TEST01' other
seed fuzz_ntrip_server 'ICY 200 OK\r\n' icy
seed fuzz_ntrip_server '\006secretBASE' fields
seed fuzz_ntrip_server 'ERROR - Bad Password\r\n' bad
seed fuzz_ntrip_server 'HTTP/1.1 200 OK\r\n\r\n' http
# Platform texts: ADC channel files, signal and SIM files, service answers, AT replies.
seed fuzz_platform '\0003712345 Raw:4a2c' adc
seed fuzz_platform '\001-71 4\n' signal
seed fuzz_platform '\002ready\n' sim
seed fuzz_platform '\003result=ok\nipv4=10.64.0.2\ndns1=8.8.8.8\n' datacall
seed fuzz_platform '\004AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n' at
# Command interface: COM1 lines, "$$" radio frames, cloud frames, version texts.
seed fuzz_command '\000log os version\r\nset sn P14260001\r\nset antheight 1.8\r\ntcp client a b c d e 1.2.3.4 2101' lines
seed fuzz_command '\001$$SR\x01\x02\x03\x50\r\n' radio
seed fuzz_command '\002\xcc\x66\x12\x1c\x00\x01\x00\x00\x00\x00\x04abcd' cloud
seed fuzz_command '\003v1.3.8.18' version
# Bluetooth and OTG channel: a controller's batch, radio words, frames.
seed fuzz_bt_channel '\004log com2 rtcm1033b ontime 10\r\nlog com2 rtcm1074b ontime 1\r\nunlogall thisport\r\n' batch
seed fuzz_bt_channel '\003set datalink radio on\r\nlog com2 rtcm1819 ontime 1\r\nlog com2 rtcm31\r\nTCP Client a b c d 1.2.3.4 2101\r\n' words
seed fuzz_bt_channel '\006$$VD\030\003abc\033\r\ncors srctable a b c M u p\r\nlog com2 cmrobsb ontime 1\r\n' frames
# Inertial messages: a sample and a solution, direct and as a stream.
ins_sample='\252\104\022\034\074\011\000\000\050\000\000\000\000\000\374\010\240\206\001\000\000\000\000\000\000\000\000\000\001\350\003\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\012\214\026\003\000\000\000\000\000\000\002\200\226\230\000'
seed fuzz_ins "\\000$ins_sample\\000\\000\\000\\000" imu
seed fuzz_ins "\\001$ins_sample$ins_sample" stream
# Console requests: forms the pages send, queries and download paths.
seed fuzz_console_form 'section=workmode&WorkMode=0&MaskAngle=15' mask
seed fuzz_console_form 'section=ntrip-client&NtripClient.User=a+b%%40c&NtripClient.Password=p%%26w' ntrip
seed fuzz_console_form 'page=receiver' query
seed fuzz_console_form 'REC2/2026347/P1426000.26O' path
# Display panel, radio and loader texts on UART2.
seed fuzz_display_text 'set static on 0.5 5 2\r\ntst wifi up\r\nVERSION:V2.1.3\r\n' panel
seed fuzz_display_text 'Version:V1.0.5 K37\r\n$$SRok\x01\x2b\r\n$$RSabc\x2c\r\n' radio
seed fuzz_display_text '$$0000A4641250110*00$$SS\x18\x02R714\r\n$$SX$$SC' loader

# Cloud platform: frames through the assembler, and bodies by message ID.
seed fuzz_cloud '\000\xccf\x12\x1c\x00\x01\x00\x00\x00\x00\x08\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00e{\x22f0\x22:0}p\xc8\x12\xa7' login
seed fuzz_cloud '\001\027{"f0":0,"f26":{"f64":"caster","f65":2101,"f66":"MP","f67":"u","f68":"p"}}' account
seed fuzz_cloud '\001\032{"f27":10,"f26":{"f76":"h","f77":1,"f73":"12.5","f74":"-3","f75":"7"}}' smartbase
seed fuzz_cloud '\001\026{"f27":8,"f26":{"f19":"u","f20":"p","f21":"h","f22":21,"f23":"x","f63":1}}' update
seed fuzz_cloud '\001\027eyJmMCI6MH0=' base64
# Update packages and loader frames (mode byte first), upgrade-channel streams.
seed fuzz_update_package '\003\006$$SS\r\n\006$$AT\r\n' serial
seed fuzz_update_package '\004xx$$SX\000\001\001\370\r\n' gnss-answer
seed fuzz_update_package '\005\020$$SS R714 LCD\r\n\010$$SX\r\n$$SC\r\n' panel
seed fuzz_update_package '\006\050$$SX\025\011\000\000\000\001\000\000\000\000abcd\004\r\n' bt-block
seed fuzz_upgrade_channel '\011$$SS\000\000\000\r\n\011$$AT\000\000\000\r\n' start
seed fuzz_upgrade_channel '\011$$SP\000\000\003\r\n' progress

status=0
run() {
  local target=$1 max_len=$2
  echo "fuzzing $target: $runs runs, at most ${seconds}s"
  if ! (cd "$work" && "$dir/tests/fuzz/$target" "$work/corpus-$target" "$work/seed-$target" -runs="$runs" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
        >"$work/$target.log" 2>&1); then
    echo "$target FAILED:"
    tail -n 60 "$work/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::average_exec_per_sec" "$work/$target.log" | tr '\n' ' '
    echo
  fi
}
run fuzz_dispatch "${FUZZ_DISPATCH_MAX_LEN:-1024}"
run fuzz_fields 4096
run fuzz_ntrip_response 8192
run fuzz_sourcetable 16384
run fuzz_tcp_request 2200
run fuzz_ntrip_server 600
run fuzz_platform 512
run fuzz_command 8192
run fuzz_bt_channel 8192
run fuzz_ins 4096
run fuzz_console_form 20000
run fuzz_display_text 2048
run fuzz_cloud 4096
run fuzz_update_package 4096
run fuzz_upgrade_channel 8192
exit $status
