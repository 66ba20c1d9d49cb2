#!/usr/bin/env bash
# Builds everything with its tests (warnings are errors) and runs every test; CTest prints the
# summary. Then the hardening runs: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded parts under ThreadSanitizer, a minute of fuzzing per
# fuzz target and the one-minute leak soak (scripts/sanitizers.sh, fuzz.sh, soak.sh; longer runs
# by hand are in the README).
# Every build folder here is the tests' own (build-test, build-asan, ...): the folder `build` of
# the README's real-pool line and the demo is never written.
# Environment: BUILD_DIR (default build-test), JOBS (default: number of cores), HARDENING
# (default 1; 0 skips the hardening runs).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh test
jobs="${JOBS:-$(nproc)}"
build="${BUILD_DIR:-build-test}"

status=0
failed=()
# Runs one stage, notes a failure and says how long it took.
stage() {
  local name="$1" started=$SECONDS
  shift
  echo "test: $name ..."
  if ! "$@"; then
    status=1
    failed+=("$name")
    echo "test: $name FAILED (its own messages above say why)" >&2
  fi
  echo "test: $name took $((SECONDS - started)) s"
}

configure() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVO_BACKEND=cpu -DTAVO_WERROR=ON \
    -DTAVO_BUILD_TESTS=ON -DTAVO_BUILD_BENCH=ON
}
build_all() { cmake --build "$build" -j "$jobs"; }
run_tests() { (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900); }

stage "configure" configure
# Nothing after a failed configure or build could say anything true about the code.
[ "$status" -eq 0 ] && stage "build" build_all
if [ "$status" -ne 0 ]; then
  echo "test: stopped after: ${failed[*]}" >&2
  exit 1
fi
stage "tests" run_tests

# The device code for real GPUs is checked wherever the CUDA compiler is installed.
if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then
  stage "device gate" bash scripts/device-gate.sh
  stage "cuda smoke run" bash scripts/cuda-smoke.sh
fi

if [ "${HARDENING:-1}" = 1 ]; then
  stage "sanitizers" bash scripts/sanitizers.sh
  stage "fuzzing" env FUZZ_SECONDS="${FUZZ_SECONDS:-60}" bash scripts/fuzz.sh
  stage "leak soak" bash scripts/soak.sh
fi
echo "test: all stages took $SECONDS s"
if [ "$status" -ne 0 ]; then
  echo "test: FAILED stages: ${failed[*]}" >&2
fi
exit $status
