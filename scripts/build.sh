#!/usr/bin/env bash
# Configures and builds one build tree:
#   build.sh DIR [cmake options...] [-- targets...]     (DIR absolute or under the top folder)
# Without targets everything is built (the tests and benchmarks too).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
case $dir in
  /*) ;;
  *) dir=$top/$dir ;;
esac
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  options+=("$1")
  shift
done
[ $# -gt 0 ] && shift
cmake -S "$top" -B "$dir" -G Ninja "${options[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$dir" --target "$@"
else
  cmake --build "$dir"
fi
