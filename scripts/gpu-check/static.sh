# gpu-check's static sections, which need no GPU: "device gate" (scripts/device-gate.sh: no spill,
# stack frame or shared memory in any CUDA kernel), "embedded images" (scripts/cuda-smoke.sh: the
# binary embeds native code and PTX for every shipped architecture) and "opencl gate"
# (scripts/opencl-gate.sh: the OpenCL kernels compiled for AMD GPUs, no scratch and no calls).
# shellcheck shell=bash

section_gate() {
  begin "device gate"
  say "scripts/device-gate.sh: no spills, no stack frame, no shared memory in any kernel"
  local log="$logs/device-gate.log"
  if bash scripts/device-gate.sh --require-nvcc >"$log" 2>&1; then
    quote "$log"
    finish PASS
  else
    quote "$log"
    finish FAIL
  fi
}

# cuda-smoke.sh holds the list of images the binary must embed; it builds in its own folder,
# which CI's cuda smoke run has built just before.
section_images() {
  begin "embedded images"
  say "scripts/cuda-smoke.sh: cuobjdump --list-elf --list-ptx of the miner it builds"
  local log="$logs/cuda-smoke.log"
  if bash scripts/cuda-smoke.sh >"$log" 2>&1; then
    quote "$log"
    finish PASS
  else
    quote "$log" 40
    finish FAIL
  fi
}

# scripts/opencl-gate.sh holds the architectures and the limits; without its compiler nothing was
# checked, and the report says so instead of passing.
section_opencl_gate() {
  begin "opencl gate"
  say "scripts/opencl-gate.sh: the OpenCL kernels built for AMD (and Intel) GPUs without a card:" \
      "no scratch, no calls, every kernel present, instructions per nonce"
  local log="$logs/opencl-gate.log"
  if [ ! -f scripts/opencl-gate.sh ]; then
    say "scripts/opencl-gate.sh is not in this tree"
    finish "NOT CHECKED (no scripts/opencl-gate.sh)"
  else
    local status=0
    bash scripts/opencl-gate.sh --require-clang >"$log" 2>&1 || status=$?
    quote "$log"
    case "$status" in
      0) finish PASS ;;
      2) finish "NOT CHECKED (no clang 19)" ;;
      *) finish FAIL ;;
    esac
  fi
}
