# gpu-check section "build": the cuda flavour (the product; it mines AMD and Intel GPUs through
# OpenCL too) with the miner, the GPU back ends' test programs, gpu_bench and opencl_bench, in
# gpu-check's own build folder. --static-only only looks for nvcc.
# shellcheck shell=bash

section_build() {
  begin "build"
  say "the cuda flavour with the GPU back ends' tests, gpu_bench and opencl_bench"
  local nvcc log="$logs/build.log"
  if ! tavo_use_nvcc "gpu-check: no CUDA compiler (nvcc): the GPU checks need the cuda flavour" \
       2>"$log"; then
    quote "$log"
    finish FAIL
    return 1
  fi
  nvcc="$(tavo_nvcc)"
  say "nvcc: $nvcc ($("$nvcc" --version | grep -o 'release [0-9.]*' || echo 'version unknown'))"
  if [ "$static_only" = 1 ]; then
    say "skipped by --static-only: the static checks below use the cuda smoke run's own build"
    finish "SKIPPED (--static-only)"
    return 0
  fi
  local started=$SECONDS
  if ! bash scripts/setup-deps.sh test >"$log" 2>&1 ||
     ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVO_BACKEND=cuda \
        -DTAVO_BUILD_TESTS=ON -DTAVO_BUILD_BENCH=ON >>"$log" 2>&1; then
    say "configure failed; the end of its output:"
    quote "$log" 30
    finish FAIL
    return 1
  fi
  # Only what the checks use: the miner, the back ends' test programs (label gpu, which takes
  # the OpenCL ones too) and the two device benchmarks.
  local targets=(tavo-vornic-qrb tavo_tests_gpu gpu_bench opencl_bench)
  if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >>"$log" 2>&1; then
    say "build failed; the end of its output:"
    quote "$log" 40
    finish FAIL
    return 1
  fi
  say "built in $((SECONDS - started)) s in $build: ${targets[*]}"
  finish PASS
}
