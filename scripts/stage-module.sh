#!/usr/bin/env bash
# Builds the controller for the module (armhf) and stages what goes onto it,
# stripped, into a folder laid out like the module's root (STAGE/app/...),
# then checks the staged tree is complete.
#   scripts/stage-module.sh [STAGE]     (default build-armhf/stage)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
stage=${1:-build-armhf/stage}
dir=build-armhf
deps=$(scripts/armhf-deps.sh)
if [ -f "$dir/CMakeCache.txt" ] && ! cmp -s "$deps/deps.cmake" "$dir/armhf-deps.cmake"; then
  rm -rf "$dir"
fi
mkdir -p "$dir"
cp "$deps/deps.cmake" "$dir/armhf-deps.cmake"
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" -DRECEIVER_ARMHF_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRECEIVER_BENCHMARKS=OFF -DRECEIVER_FUZZ=OFF >/dev/null
cmake --build "$dir" --target j6
rm -rf "$stage"
cmake --install "$dir" --prefix "$stage" --strip
scripts/check-install.sh "$stage" --arm
