#!/usr/bin/env bash
# The long fuzzing run: every libFuzzer target ten million times (at most three
# hours each), in the same tree as the bounded run of ./test.  The run count
# ends every target; the bound leaves room for the slowest at full input
# length (the dispatch at 4096 bytes, about 1,200 inputs/s).
#   tests/run_fuzzers_long.sh [BUILD_DIR] [SECONDS_PER_TARGET] [RUNS_PER_TARGET]
set -euo pipefail
export FUZZ_DISPATCH_MAX_LEN=${FUZZ_DISPATCH_MAX_LEN:-4096}
exec "$(dirname "$0")/run_fuzzers.sh" "${1:-build-fuzz}" "${2:-10800}" "${3:-10000000}"
