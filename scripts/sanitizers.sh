#!/usr/bin/env bash
# Builds the sanitizer configurations (presets in CMakePresets.json, clang 19) and runs the tests in
# them; any sanitizer report fails a test, and so the script.
#   asan  (build-asan): AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer included),
#         the whole unit and process test suite.
#   tsan  (build-tsan): ThreadSanitizer, the tests labelled `threaded` (tests/CMakeLists.txt):
#         console and supervision, the CPU stand-in's executor and device contexts, the miner, the
#         pool client, and the end-to-end tests with the binary itself built under TSan.
# Environment: SANITIZERS (default "asan tsan"), JOBS (default: number of cores), TEST_JOBS
# (default twice JOBS).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$(nproc)}"
# Tests run at once: twice the cores, as in scripts/test.sh (most of them wait more than compute).
test_jobs="${TEST_JOBS:-$((2 * jobs))}"
sanitizers="${SANITIZERS:-asan tsan}"

source scripts/sanitizer-options.sh

status=0
for s in $sanitizers; do
  case "$s" in
    asan)
      cmake --preset asan -DTAVO_WERROR=ON >/dev/null
      cmake --build --preset asan -j "$jobs"
      (cd build-asan && ctest --output-on-failure -j "$test_jobs" --timeout 900) || status=1
      ;;
    tsan)
      cmake --preset tsan -DTAVO_WERROR=ON >/dev/null
      # Only the programs that carry the label are built, so the run spends its time on them.
      cmake --build build-tsan -j "$jobs" --target tavo_tests_threaded
      (cd build-tsan && ctest --output-on-failure -j "$test_jobs" --timeout 900 -L '^threaded$') \
        || status=1
      ;;
    *)
      echo "sanitizers: unknown sanitizer '$s' (asan, tsan)" >&2
      exit 2
      ;;
  esac
done
exit $status
