#!/usr/bin/env bash
# Builds everything with its tests (warnings are errors) and runs every test; CTest prints the
# summary. Then the hardening runs: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded parts under ThreadSanitizer, a minute of fuzzing per
# fuzz target and the one-minute leak soak (scripts/sanitizers.sh, fuzz.sh, soak.sh; longer runs
# by hand are in the README).
# Every build folder here is the tests' own (build-test, build-asan, ...): the folder `build` of
# the README's real-pool line and the demo is never written.
# Environment: BUILD_DIR (default build-test), JOBS (default: number of cores), TEST_JOBS (tests
# run at once, default twice JOBS), HARDENING (default 1; 0 skips the hardening runs),
# DEVICE_CHECKS (default 1; 0 skips the static checks of the device code, the cuda smoke run and
# the GPU check, for a second system in the same CI run), STAGE_LOG (a file to which every stage appends one line: where, stage, seconds, result, tab
# separated; STAGE_WHERE names the machine, default "host").
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh test
jobs="${JOBS:-$(nproc)}"
# Most tests spend their time waiting on a test pool, a report tick or a child process rather than
# computing: CTest runs twice as many as there are cores, which keeps the cores busy.
test_jobs="${TEST_JOBS:-$((2 * jobs))}"
build="${BUILD_DIR:-build-test}"

status=0
failed=()
# One line of the stage table (STAGE_LOG): stage, seconds, result.
record() {
  [ -n "${STAGE_LOG:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\n' "${STAGE_WHERE:-host}" "$1" "$2" "$3" >>"$STAGE_LOG"
}

# Runs one stage, notes a failure and says how long it took.
stage() {
  local name="$1" started=$SECONDS result=ok
  shift
  echo "test: $name ..."
  if ! "$@"; then
    status=1
    failed+=("$name")
    result=FAILED
    echo "test: $name FAILED (its own messages above say why)" >&2
  fi
  echo "test: $name took $((SECONDS - started)) s"
  record "$name" $((SECONDS - started)) "$result"
}

configure() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVO_BACKEND=cpu -DTAVO_WERROR=ON \
    -DTAVO_STARTUP_WAIT_SECONDS=300 -DTAVO_TEST_POCL_CACHE_DIR="$PWD/build-pocl-cache" \
    -DTAVO_BUILD_TESTS=ON -DTAVO_BUILD_BENCH=ON
}
build_all() { cmake --build "$build" -j "$jobs"; }
run_tests() { (cd "$build" && ctest --output-on-failure -j "$test_jobs" --timeout 900); }

# The GPU owner's command on a machine without an NVIDIA GPU: it must stop after the static
# sections with status 2 and the line that names what it could not check, its report showing those
# sections passed and the NVIDIA probe finding nothing. Without an AMD or Intel GPU either, the
# line says why for both kinds; with one, --static-only is the reason. Its static sections are
# the device gate, the cuda smoke run (which builds the cuda flavour) and the OpenCL gate, so on
# such a machine they run there, once, and each one's time goes to the stage table.
gpu_check_without_gpu() {
  local report="$build/gpu-check-report.txt" out status=0 problems=() section stop_line
  local not_checked='GPU tests, mining against the test pool, measured vs predicted rates, NVML readings vs nvidia-smi, compute-sanitizer, SIGTERM time, OpenCL tests, OpenCL measured vs modelled rates, AMD/Intel readings vs rocm-smi/sensors'
  local passed=("device gate" "embedded images")
  [ -f scripts/opencl-gate.sh ] && passed+=("opencl gate")
  rm -f "$report"
  out="$(bash scripts/gpu-check.sh --static-only --report "$report" 2>&1)" || status=$?
  record_gpu_check_sections <(printf '%s\n' "$out")
  [ "$status" -eq 2 ] || problems+=("exit status $status instead of 2")
  if grep -Eqx 'AMD/Intel GPU present +PASS' "$report" 2>/dev/null; then
    stop_line="gpu-check: stopped before the GPU sections \(--static-only\): not checked: $not_checked"
  else
    stop_line="gpu-check: no GPU here \(NVIDIA: .+; AMD/Intel: .+\): built and checked statically; not checked: $not_checked"
    grep -Eqx 'AMD/Intel GPU present +ABSENT' "$report" 2>/dev/null ||
      problems+=("the report lacks 'AMD/Intel GPU present ABSENT'")
  fi
  grep -Eqx "$stop_line" <<<"$out" || problems+=("no stop line naming what was not checked")
  for section in "${passed[@]}"; do
    grep -Eqx "$section +PASS" "$report" 2>/dev/null || problems+=("the report lacks '$section PASS'")
  done
  grep -Eqx 'NVIDIA GPU present +ABSENT' "$report" 2>/dev/null ||
    problems+=("the report lacks 'NVIDIA GPU present ABSENT'")
  if [ ${#problems[@]} -gt 0 ]; then
    echo "$out"
    printf 'gpu check without a GPU: %s\n' "${problems[@]}" >&2
    return 1
  fi
  echo "gpu check without a GPU: status 2, the stop line, static sections passed ($report)"
}

# The static sections' lines of the GPU check ("gpu-check: device gate: PASS (94 s)") as stages
# of the table, inside the GPU check's own.
record_gpu_check_sections() {
  local log="$1" line name result seconds
  while IFS= read -r line; do
    [[ "$line" =~ ^gpu-check:\ (device\ gate|embedded\ images|opencl\ gate):\ (.+)\ \(([0-9]+)\ s\)$ ]] ||
      continue
    name="${BASH_REMATCH[1]}"
    [ "$name" = "embedded images" ] && name="cuda smoke run"
    result="${BASH_REMATCH[2]}"
    [ "$result" = PASS ] && result=ok
    record "gpu check: $name" "${BASH_REMATCH[3]}" "$result"
  done <"$log"
}

stage "configure" configure
# Nothing after a failed configure or build could say anything true about the code.
[ "$status" -eq 0 ] && stage "build" build_all
if [ "$status" -ne 0 ]; then
  echo "test: stopped after: ${failed[*]}" >&2
  exit 1
fi
stage "tests" run_tests

if [ "${DEVICE_CHECKS:-1}" = 1 ]; then
  if (source scripts/device-tools.sh && tavo_nvcc >/dev/null) && [ ! -e /proc/driver/nvidia/version ]; then
    # Without an NVIDIA driver the GPU check runs the device gate, the cuda smoke run and the
    # OpenCL gate as its static sections.
    stage "gpu check without a GPU" gpu_check_without_gpu
  else
    # The OpenCL kernels' code for AMD GPUs needs clang 19, not a card: checked on every machine.
    stage "opencl gate" bash scripts/opencl-gate.sh --require-clang
    # The device code for real GPUs is checked wherever the CUDA compiler is installed.
    if (source scripts/device-tools.sh && tavo_nvcc >/dev/null); then
      stage "device gate" bash scripts/device-gate.sh
      stage "cuda smoke run" bash scripts/cuda-smoke.sh
    fi
  fi
fi

if [ "${HARDENING:-1}" = 1 ]; then
  stage "sanitizers: asan+ubsan" env SANITIZERS=asan bash scripts/sanitizers.sh
  stage "sanitizers: tsan" env SANITIZERS=tsan bash scripts/sanitizers.sh
  stage "fuzzing" env FUZZ_SECONDS="${FUZZ_SECONDS:-60}" bash scripts/fuzz.sh
  stage "leak soak" bash scripts/soak.sh
fi
echo "test: all stages took $SECONDS s"
if [ "$status" -ne 0 ]; then
  echo "test: FAILED stages: ${failed[*]}" >&2
fi
exit $status
