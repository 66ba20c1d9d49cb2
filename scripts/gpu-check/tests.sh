# gpu-check's test sections: "GPU tests", the CUDA back end's test programs (CTest label gpu, less
# the OpenCL ones) on the real runtime, and "OpenCL tests", the OpenCL back end's test programs
# and the program's build and binary cache on the first AMD or Intel card. A test that skips for
# want of a device fails them.
# shellcheck shell=bash

# Runs the tests CTest selects with the given arguments (-L ..., -LE ...) in the build folder,
# into the log $1, and adds CTest's totals and every failing or skipped test to the section.
# False when CTest lists none, or one failed or skipped.
run_tests() {
  local log="$1" listed status=0 skipped
  shift
  listed="$(cd "$build" && ctest --show-only "$@")" || listed=""
  if ! grep -Eq 'Total Tests: [1-9]' <<<"$listed"; then
    say "CTest lists no test for $* in $build"
    return 1
  fi
  (cd "$build" && CUDA_DEVICE_ORDER=PCI_BUS_ID timeout 1800 ctest --output-on-failure --timeout 600 \
     "$@") >"$log" 2>&1 || status=$?
  grep -E 'tests passed|tests failed|Total Test time' "$log" | sed 's/^/  /' >>"$body" || true
  # A kernel test skips only when it finds no device: on a GPU machine that is a failure.
  skipped="$(grep -c '\*\*\*Skipped' "$log" || true)"
  if [ "$status" -ne 0 ] || [ "$skipped" -ne 0 ]; then
    say "ctest status $status, $skipped skipped; failing or skipped tests:"
    grep -E '\*\*\*(Failed|Skipped|Timeout|Exception)|Not Run' "$log" | sed 's/^/  /' >>"$body" || true
    quote "$log" 60
    return 1
  fi
}

section_gpu_tests() {
  begin "GPU tests"
  say "ctest: every test labelled gpu that the cuda flavour builds, on the real runtime, but the" \
      "OpenCL ones (OpenCL tests)"
  # The back end's tests (label gpu): in the cuda flavour these are only the ones that need no
  # hook or environment knob of the CPU stand-in.
  if run_tests "$logs/gpu-tests.log" -L '^gpu$' -LE '^opencl$'; then
    finish PASS
  else
    finish FAIL
  fi
}

section_opencl_tests() {
  begin "OpenCL tests"
  local ok=1
  # Each of these programs shows the OpenCL loader PoCL alone (tests/opencl/opencl_env.cpp), so
  # they prove the back end beside this machine's drivers, not on its card.
  say "ctest: every test labelled opencl, on PoCL (the CPU), whatever GPUs the machine has"
  run_tests "$logs/opencl-tests.log" -L '^opencl$' || ok=0
  # On the card itself: the census takes it, the program builds from the embedded source and
  # loads again from the binary cache. Its kernels are proved by the miner's self-check at the
  # start of the mining run, which must tune every card.
  say "opencl_bench BM_OpenClProgram on OpenCL GPU 0 (the first of the probe's list): the" \
      "program built from source into an empty cache, then loaded from it"
  local json="$logs/opencl-program.json" name error seconds unit runs=0
  timeout 900 "$build/bench/opencl_bench" --benchmark_filter='^BM_OpenClProgram/' \
    --benchmark_format=json >"$json" 2>"$logs/opencl-program.err" || ok=0
  while IFS=$'\t' read -r name error seconds unit _; do
    runs=$((runs + 1))
    if [ "$error" != - ]; then
      say "  $name: $error"
      ok=0
    else
      say "  $name: $seconds $unit per build"
    fi
  done < <(bench_rows "$json" 2>>"$logs/opencl-program.err")
  if [ "$runs" -ne 2 ]; then
    say "  $runs of the 2 benchmarks ran; standard error:"
    quote "$logs/opencl-program.err" 20
    ok=0
  fi
  if [ "$ok" = 1 ]; then finish PASS; else finish FAIL; fi
}
