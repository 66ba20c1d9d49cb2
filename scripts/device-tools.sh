# Sourced by every script that needs the CUDA compiler, NVIDIA's disassembly tools or the list of
# GPU architectures the binary ships: the one place that finds each of them, so that the build
# scripts, the cuda smoke run, the device gate, bench/device-report and scripts/gpu-check.sh always
# agree. It also holds the one nvcc command that compiles the kernels for one architecture, so
# that the gate and the report measure the same compilation.
#
#   tavo_root                the repository's root folder
#   tavo_archs               the architectures of the binary's native code (numbers XX of sm_XX,
#                            ascending), as cmake/backend.cmake lists them (TAVO_CUDA_NATIVE_ARCHS)
#   tavo_ptx_arch            the architecture of its PTX (XX of compute_XX; TAVO_CUDA_PTX_ARCH)
#   tavo_nvcc                prints nvcc's path (NVCC, else nvcc on PATH, else
#                            /usr/local/cuda/bin/nvcc); status 1 and nothing printed without one
#   tavo_use_nvcc LINE       for the scripts that build the cuda flavour: puts tavo_nvcc's folder
#                            first on PATH, where CMake looks for the CUDA compiler; without nvcc
#                            prints LINE on stderr, status 1 (which ends a script under set -e)
#   tavo_gpu_tools           prints the folder holding cuobjdump (TAVO_GPU_TOOLS, else what
#                            scripts/gpu-tools.sh prints, installing it on first use); status 1
#                            when there is none
#   tavo_compile_kernels NVCC ARCH OUT [FLAGS...]
#                            compiles gpu/kernels/kernels.cu for sm_ARCH into OUT.cubin, ptxas's
#                            register and spill report in OUT.log; FLAGS and NVCC_FLAGS go to nvcc
# shellcheck shell=bash
tavo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The value of one set(NAME ...) line of cmake/backend.cmake, one word a line.
tavo_cmake_list() {
  sed -n "s/^set($1 \\(.*\\))\$/\\1/p" "$tavo_root/cmake/backend.cmake" | tr ' ' '\n'
}
mapfile -t tavo_archs < <(tavo_cmake_list TAVO_CUDA_NATIVE_ARCHS)
tavo_ptx_arch="$(tavo_cmake_list TAVO_CUDA_PTX_ARCH)"
if (( ${#tavo_archs[@]} == 0 )) || [[ ! "$tavo_ptx_arch" =~ ^[0-9]+$ ]]; then
  echo "device-tools: no TAVO_CUDA_NATIVE_ARCHS or TAVO_CUDA_PTX_ARCH line in" \
       "cmake/backend.cmake" >&2
  exit 2
fi

tavo_nvcc() {
  local nvcc="${NVCC:-}"
  [[ -z "$nvcc" ]] && nvcc="$(command -v nvcc || true)"
  [[ -z "$nvcc" && -x /usr/local/cuda/bin/nvcc ]] && nvcc=/usr/local/cuda/bin/nvcc
  [[ -n "$nvcc" && -x "$nvcc" ]] || return 1
  echo "$nvcc"
}

tavo_use_nvcc() {
  local nvcc
  if ! nvcc="$(tavo_nvcc)"; then
    echo "$1" >&2
    return 1
  fi
  # Only when another nvcc (or none) would be found first: PATH's order matters to other tools.
  if [[ "$(command -v nvcc || true)" != "$nvcc" ]]; then
    PATH="$(dirname "$nvcc"):$PATH"
    export PATH
  fi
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
