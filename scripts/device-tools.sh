# Sourced by scripts/device-gate.sh and bench/device-report, which both read the device code's
# static figures without a GPU, and by scripts/gpu-check.sh: where nvcc and NVIDIA's disassembly
# tools are, which architectures the binary ships (in ascending order), and the one nvcc command that compiles the kernels for one of
# them, so that the gate and the report always measure the same compilation.
#
#   tavo_root                the repository's root folder
#   tavo_archs               the shipped architectures (numbers XX of sm_XX), as the build lists
#                            them in cmake/backend.cmake
#   tavo_nvcc                prints nvcc's path (NVCC, else nvcc on PATH, else
#                            /usr/local/cuda/bin/nvcc); status 1 and nothing printed without one
#   tavo_gpu_tools           prints the folder holding cuobjdump (TAVO_GPU_TOOLS, else what
#                            scripts/gpu-tools.sh prints, installing it on first use); status 1
#                            when there is none
#   tavo_compile_kernels NVCC ARCH OUT [FLAGS...]
#                            compiles gpu/kernels/kernels.cu for sm_ARCH into OUT.cubin, ptxas's
#                            register and spill report in OUT.log; FLAGS and NVCC_FLAGS go to nvcc
# shellcheck shell=bash
tavo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

mapfile -t tavo_archs < <(sed -n 's/^set(TAVO_CUDA_NATIVE_ARCHS \(.*\))$/\1/p' \
                            "$tavo_root/cmake/backend.cmake" | tr ' ' '\n')
if (( ${#tavo_archs[@]} == 0 )); then
  echo "device-tools: no TAVO_CUDA_NATIVE_ARCHS line in cmake/backend.cmake" >&2
  exit 2
fi

tavo_nvcc() {
  local nvcc="${NVCC:-}"
  [[ -z "$nvcc" ]] && nvcc="$(command -v nvcc || true)"
  [[ -z "$nvcc" && -x /usr/local/cuda/bin/nvcc ]] && nvcc=/usr/local/cuda/bin/nvcc
  [[ -n "$nvcc" && -x "$nvcc" ]] || return 1
  echo "$nvcc"
}

tavo_gpu_tools() {
  local tools="${TAVO_GPU_TOOLS:-}"
  [[ -z "$tools" ]] && tools="$(bash "$tavo_root/scripts/gpu-tools.sh")"
  [[ -n "$tools" && -x "$tools/cuobjdump" ]] || return 1
  echo "$tools"
}

tavo_compile_kernels() {
  local nvcc="$1" arch="$2" out="$3"
  shift 3
  # shellcheck disable=SC2086  # NVCC_FLAGS is a list of flags
  "$nvcc" -std=c++17 -O3 ${NVCC_FLAGS:-} -I"$tavo_root" "$@" -arch="sm_$arch" -cubin -Xptxas -v \
    -o "$out.cubin" "$tavo_root/gpu/kernels/kernels.cu" >"$out.log" 2>&1
}

# Kernel names as a reader wants them: demangled, with the rotation form by its name.
tavo_demangle() {
  { if command -v c++filt >/dev/null; then c++filt; else cat; fi; } |
    sed 's/(tavo::Rot)0/funnel/g; s/(tavo::Rot)1/multiply/g'
}
