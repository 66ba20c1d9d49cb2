#!/usr/bin/env bash
# Builds the sanitizer configurations (presets in CMakePresets.json, clang) and runs the tests in
# them; any sanitizer report fails a test, and so the script.
#   asan  (build-asan): AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer included),
#         the whole unit and process test suite.
#   tsan  (build-tsan): ThreadSanitizer, the threaded parts: console and supervision, the CPU
#         stand-in's executor and device contexts, the miner, the pool client, and the end-to-end
#         tests with the binary itself built under TSan.
# Environment: SANITIZERS (default "asan tsan"), JOBS (default: number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$(nproc)}"
sanitizers="${SANITIZERS:-asan tsan}"

source scripts/sanitizer-options.sh

# The threaded test programs; only these are built in build-tsan, so CTest finds only their tests.
tsan_targets=(app_unit_test miner_unit_test miner_device_test miner_fault_test
              gpu_cuda_runtime_cpu_test gpu_device_context_test
              pool_session_test pool_testpool_test e2e_test e2e_faults_test)

status=0
for s in $sanitizers; do
  case "$s" in
    asan)
      cmake --preset asan -DTAVO_WERROR=ON >/dev/null
      cmake --build --preset asan -j "$jobs"
      # The contribution test spends two minutes mining for the developer; scripts/soak.sh runs
      # the same switch under these sanitizers, with LeakSanitizer watching, right after this.
      (cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 900 \
        -E '^EndToEnd\.ContributionPhaseMinesForTheDevelopersThenReturns$') || status=1
      ;;
    tsan)
      cmake --preset tsan -DTAVO_WERROR=ON >/dev/null
      # Some programs exist only where their prerequisites were found (Python 3.11, the stand-in).
      known="$(cmake --build build-tsan --target help)"
      existing=()
      for t in "${tsan_targets[@]}"; do
        # Makefiles list "... name", Ninja "name: phony".
        if grep -Eq "^(\.\.\. )?$t(:|\$)" <<<"$known"; then existing+=("$t"); fi
      done
      cmake --build build-tsan -j "$jobs" --target "${existing[@]}"
      # Test programs that were not built leave a placeholder test behind; it is not ours to run.
      (cd build-tsan && ctest --output-on-failure -j "$jobs" --timeout 900 -E '_NOT_BUILT$') \
        || status=1
      ;;
    *)
      echo "sanitizers: unknown sanitizer '$s' (asan, tsan)" >&2
      exit 2
      ;;
  esac
done
exit $status
