#!/usr/bin/env bash
# Builds the controller, its tools and the tests for the module (32-bit ARM,
# armhf) in their own tree and runs the suite there under qemu-user.
#   scripts/test-armhf.sh [BUILD_DIR]     (default build-armhf)
# Tests that cannot run under emulation are left out by name, with the
# reason, from tests/emulation-excluded.txt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
dir=${1:-build-armhf}
case $dir in
  /*) ;;
  *) dir=$top/$dir ;;
esac
list=$top/tests/emulation-excluded.txt
start=$SECONDS

# The toolchain and the libraries built for the module's C library (once;
# later runs find them in the cache folder).
deps=$(scripts/armhf-deps.sh)
echo "module toolchain and libraries ready after $((SECONDS - start)) s ($deps)"
# The PC's simulated board and shmtool drive the module controller in the
# test on an older userland.
host_tools=${RECEIVER_HOST_TOOLS:-$top/build/tools}
if [ ! -x "$host_tools/oemsim" ] || [ ! -x "$host_tools/shmtool" ]; then
  scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -- oemsim shmtool
  host_tools=$top/build/tools
fi
# A tree configured with another toolchain or other libraries starts afresh.
if [ -f "$dir/CMakeCache.txt" ] && ! cmp -s "$deps/deps.cmake" "$dir/armhf-deps.cmake"; then
  echo "$dir was configured with another module toolchain: building it afresh"
  rm -rf "$dir"
fi
mkdir -p "$dir"
cp "$deps/deps.cmake" "$dir/armhf-deps.cmake"
scripts/build.sh "$dir" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" -DRECEIVER_ARMHF_DEPS="$deps" \
  -DRECEIVER_HOST_TOOLS="$host_tools" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRECEIVER_BENCHMARKS=OFF -DRECEIVER_FUZZ=OFF
echo "armhf build done after $((SECONDS - start)) s"

# Tests start the ARM j6, oemsim and shmtool as programs: the kernel runs them
# through qemu-arm once it is registered with binfmt_misc (as root).
binfmt=/proc/sys/fs/binfmt_misc
register_qemu_arm() {
  [ -e "$binfmt/qemu-arm" ] && grep -q '^enabled' "$binfmt/qemu-arm" && return 0
  local conf=/usr/lib/binfmt.d/qemu-arm.conf
  [ -f "$conf" ] || return 1
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || return 1
  grep -v '^#' "$conf" | head -n 1 > "$binfmt/register" 2>/dev/null || return 1
}
with_binfmt=0
if register_qemu_arm 2>/dev/null && "$dir/tools/shmtool" --help >/dev/null 2>&1; then
  with_binfmt=1
else
  echo "qemu-arm is not registered with binfmt_misc: tests that start ARM programs are left out"
fi

patterns=()
while IFS= read -r line; do
  case $line in ''|'#'*) continue ;; esac
  if [[ $line == '[binfmt] '* ]]; then
    [ "$with_binfmt" = 1 ] && continue
    line=${line#'[binfmt] '}
  fi
  read -r pattern reason <<<"$line"
  patterns+=("$pattern")
  echo "left out under emulation: $pattern -- $reason"
done < "$list"
exclude=$(IFS='|'; echo "${patterns[*]}")

cd "$dir"
echo "running the armhf suite under $(qemu-arm-static --version 2>/dev/null | head -n 1 || echo qemu-user)"
if [ -n "$exclude" ]; then
  echo "$(ctest -N -R "$exclude" | grep -c 'Test *#') tests left out, see $list"
  ctest --output-on-failure -j "$(nproc)" -E "$exclude"
else
  ctest --output-on-failure -j "$(nproc)"
fi
echo "armhf build and suite took $((SECONDS - start)) s"
