#!/usr/bin/env bash
# What the browser console costs, with the controller and the simulated board
# running in a fresh root and the root's lighttpd serving the CGI programs:
#   1. how long each page takes to answer (curl's total time through the web
#      server, fork and exec of the CGI program included), REQUESTS times each;
#   2. the controller's CPU (user + system, % of one core) over SECONDS with
#      nobody looking, then over SECONDS with a status page open (its live
#      part asked every 1.5 s, as the page's script does).
# The machine may be shared: compare only figures of the same run.
# Usage: bench/console_cgi.sh [SECONDS, default 30] [REQUESTS, default 200]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
requests=${2:-200}
build=$top/build
for program in j6 tools/oemsim tools/shmtool tools/console/status.cgi tools/console/settings.cgi tools/console/download.cgi; do
  [ -x "$build/$program" ] || { echo "build $program first (see README)" >&2; exit 1; }
done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

root=$(mktemp -d /tmp/receiver-console-bench.XXXXXX)
export RECEIVER_ROOT=$root RECEIVER_TIME_SCALE=0.1
export RECEIVER_PORT_TCP1=$(free_port) RECEIVER_PORT_TCP2=$(free_port)
export RECEIVER_PORT_UPGRADE=$(free_port) RECEIVER_PORT_CLOUD=$(free_port)
http=$(free_port)
"$top/scripts/make-root.sh" "$root" >/dev/null
"$top/scripts/console-root.sh" "$root" "$http" "$build"
pids=()
cleanup() {
  local web
  web=$(cat "$root/var/run/lighttpd.pid" 2>/dev/null || true)
  [ -n "$web" ] && kill "$web" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$build/tools/shmtool" remove >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT
/usr/sbin/lighttpd -f "$root/etc/lighttpd.conf"
"$build/tools/oemsim" --root "$root" >"$root/sim.log" 2>&1 &
pids+=($!)
until grep -q "ready:" "$root/sim.log" 2>/dev/null; do sleep 0.2; done
"$build/j6" >"$root/j6.log" 2>&1 &
j6=$!
pids+=("$j6")
until grep -q "main loop running" "$root/j6.log" 2>/dev/null; do sleep 0.5; done
# A minute of positions in the ring, so that the stability part has work.
echo "waiting 60 s for positions in the ring ..." >&2
sleep 60

base=http://127.0.0.1:$http
echo "CGI answer times through lighttpd, $requests requests each (ms):"
printf '  %-50s %7s %7s %7s %7s\n' page median p95 max bytes
for url in "/" "/cgi-bin/status.cgi?live=1" "/cgi-bin/status.cgi?live=1&span=60&subsystem=net" \
           "/cgi-bin/settings.cgi?page=receiver" "/cgi-bin/settings.cgi?page=ntrip" \
           "/cgi-bin/settings.cgi?page=tcp" "/cgi-bin/settings.cgi?page=record" \
           "/cgi-bin/download.cgi?path=REC1/missing"; do
  size=$(curl -s "$base$url" | wc -c)
  for _ in $(seq "$requests"); do
    curl -s -o /dev/null -w '%{time_total}\n' "$base$url"
  done | sort -n | awk -v url="$url" -v size="$size" '{ t[NR] = $1 * 1000 }
    END { printf "  %-50s %7.2f %7.2f %7.2f %7d\n", url, t[int((NR + 1) / 2)], t[int(NR * 0.95)], t[NR], size }'
done

hz=$(getconf CLK_TCK)
cpu() {  # cpu: % of one core the controller used over $seconds
  local before after
  before=$(ticks "$j6")
  sleep "$seconds"
  after=$(ticks "$j6")
  awk -v b="$before" -v a="$after" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * (a - b) / hz / s }'
}
echo "controller CPU over $seconds s (% of one core):"
echo "  nobody looking:            $(cpu) %"
( while true; do curl -s -o /dev/null "$base/cgi-bin/status.cgi?live=1"; sleep 1.5; done ) &
viewer=$!
pids+=("$viewer")
echo "  status page open (live):   $(cpu) %"
kill "$viewer" 2>/dev/null || true
