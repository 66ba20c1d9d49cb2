#!/usr/bin/env bash
# Static gate on the OpenCL kernels for AMD and Intel GPUs, without a card. It joins
# gpu/kernels/*.cl in the order the binary embeds them (gpu/kernels/CMakeLists.txt) behind
# gpu/kernels/amdgcn_prelude.cl (our stand-ins for the few built-ins ROCm's device libraries would
# define) and compiles them with clang 19 to assembly for every architecture in `archs` below,
# with the product's build options (kBuildOptions, gpu/opencl/cl_program.h) and
#   -x cl --target=amdgcn-amd-amdhsa -mcpu=<gfx> -mcode-object-version=5 -nogpulib -O3 -S.
# It fails (exit 1, naming what) on a compile error; any warning, above all clang's "is not a
# recognized processor", after which it would build for no real card; assembly for another
# processor than asked; any kernel with scratch (.amdhsa_private_segment_fixed_size not 0:
# spilled registers or a stack); any __kernel function of search.cl missing from an architecture's
# assembly (or fewer than tools/amdgcn-mix's minimum found in search.cl); a call instruction
# (s_swappc, s_setpc, s_call) in a kernel body; and the fastest profile on `target_arch` needing
# more than `target_per_nonce` instructions per nonce.
# It prints, per architecture and kernel, the VGPRs (.amdhsa_next_free_vgpr), scratch bytes,
# scalar registers kept in vector lanes, the wave size, the static instruction count of the
# kernel body (scalar, vector and memory instructions; labels, directives, comments and the
# scheduling hints s_delay_alu, s_nop, s_clause, s_set_inst_prefetch_distance and s_inst_prefetch
# left out, a gfx11+ dual-issue pair counted once), the nonces per work-item (N for search_N and
# il_search_N, one for lanes3 and il_lanes3) and the instructions per nonce; then, per
# architecture, the fastest profile. tools/amdgcn-mix reads the assembly.
# Intel: with `ocloc` (OCLOC, else on PATH) it also builds the product's source (no prelude) for Arc
# (-device dg2) and fails if that build fails, showing ocloc's warnings (its spill reports);
# without it, it says that this was not checked.
#
#   scripts/opencl-gate.sh [--require-clang] [--arch GFX]... [--tsv]
#
#   --require-clang  exit 2 instead of 0 when clang 19 is missing
#   --arch GFX       check only GFX (repeatable), which need not be in the list below
#   --tsv            only the AMD figures, as tools/amdgcn-mix's tab-separated lines on standard
#                    output (messages on standard error); no Intel build (bench/device-report)
#
# Exit status: 0 when every check passed (or clang 19 is missing without --require-clang), 1 when
# one failed, 2 on bad usage or clang 19 missing with --require-clang.
# Environment: CLANG (default clang-19 on PATH, else /usr/lib/llvm-19/bin/clang; clang 15 cannot
# build gfx942 nor gfx1201), OPENCL_GATE_FLAGS (more clang flags), OCLOC (default ocloc on PATH).
# About a minute on two idle cores (the architectures compile two at a time); ocloc, which takes
# two minutes alone, makes it about three.
set -euo pipefail

# The architectures every kernel must build for: Radeon VII / MI50, MI210 / MI250X, MI300X,
# RX 6000, RX 7000 and RX 9000.
archs=(gfx906 gfx90a gfx942 gfx1030 gfx1100 gfx1201)
# The fastest profile on this architecture may need at most this many instructions per nonce:
# with the RX 6800 XT's 72 CUs at 2.25 GHz, 1.25 times hashcat's SHA3-256 rate on that card
# (bench/device-report has the model).
target_arch=gfx1030
target_per_nonce=5800

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kernels="$root/gpu/kernels"

require=0
tsv=0
chosen=()
while (( $# > 0 )); do
  case "$1" in
    --require-clang) require=1 ;;
    --tsv) tsv=1 ;;
    --arch)
      [[ -n "${2:-}" ]] || { echo "opencl-gate: --arch takes a gfx name" >&2; exit 2; }
      chosen+=("$2")
      shift ;;
    *) echo "usage: scripts/opencl-gate.sh [--require-clang] [--arch GFX]... [--tsv]" >&2; exit 2 ;;
  esac
  shift
done
(( ${#chosen[@]} > 0 )) && archs=("${chosen[@]}")

# Messages go to descriptor 3: standard output, or standard error in --tsv mode, where standard
# output carries the figures alone.
if [[ "$tsv" == 1 ]]; then exec 3>&2; else exec 3>&1; fi

clang="${CLANG:-}"
[[ -z "$clang" ]] && clang="$(command -v clang-19 || true)"
[[ -z "$clang" && -x /usr/lib/llvm-19/bin/clang ]] && clang=/usr/lib/llvm-19/bin/clang
if [[ -z "$clang" ]] || ! command -v "$clang" >/dev/null; then
  echo "opencl-gate: clang 19 not found (clang-19, CLANG); the OpenCL kernels were not checked" >&2
  (( require )) && exit 2
  exit 0
fi

# The .cl files in the order of gpu/kernels/CMakeLists.txt's set(_tavo_cl_files ...).
mapfile -t cl_files < <(sed -n '/^set(_tavo_cl_files/,/)/p' "$kernels/CMakeLists.txt" |
                          sed '1d; s/[[:space:])]//g' | grep -v '^$')
if (( ${#cl_files[@]} == 0 )); then
  echo "opencl-gate: no set(_tavo_cl_files ...) list in gpu/kernels/CMakeLists.txt" >&2
  exit 2
fi
build_options="$(sed -n 's/.*kBuildOptions\[\] = "\(.*\)";.*/\1/p' "$root/gpu/opencl/cl_program.h")"
if [[ -z "$build_options" ]]; then
  echo "opencl-gate: no kBuildOptions in gpu/opencl/cl_program.h" >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# join FILE...: the files as cmake/embed_text.cmake joins them, each behind a #line naming it.
join() {
  local file
  for file in "$@"; do
    printf '#line 1 "%s"\n' "$(basename "$file")"
    cat "$file"
    [[ -z "$(tail -c 1 "$file")" ]] || echo   # the next #line must start a line
  done
}
join "${cl_files[@]/#/$kernels/}" >"$work/product.cl"
join "$kernels/amdgcn_prelude.cl" "${cl_files[@]/#/$kernels/}" >"$work/amdgcn.cl"

compile_amd() {
  local arch="$1" status=0
  # shellcheck disable=SC2086  # both hold lists of flags
  "$clang" -x cl $build_options --target=amdgcn-amd-amdhsa -mcpu="$arch" \
    -mcode-object-version=5 -nogpulib -O3 ${OPENCL_GATE_FLAGS:-} -S "$work/amdgcn.cl" \
    -o "$work/$arch.s" >"$work/$arch.log" 2>&1 || status=$?
  echo "$status" >"$work/$arch.status"
}

compile_intel() {
  local status=0
  (cd "$work" && "$ocloc" compile -file product.cl -device dg2 -options "$build_options" \
     -out_dir intel) >"$work/intel.log" 2>&1 || status=$?
  echo "$status" >"$work/intel.status"
}

ocloc=""
if [[ "$tsv" == 0 ]]; then
  ocloc="${OCLOC:-$(command -v ocloc || true)}"
fi

# Two compilations at a time, the longest (Intel's) first; each leaves its status in a file.
wait_for_slot() { while (( $(jobs -rp | wc -l) >= 2 )); do wait -n || true; done; }
if [[ -n "$ocloc" ]]; then compile_intel & fi
for arch in "${archs[@]}"; do
  wait_for_slot
  compile_amd "$arch" &
done
wait

status=0
built=()
for arch in "${archs[@]}"; do
  log="$work/$arch.log"
  if [[ "$(cat "$work/$arch.status")" != 0 ]]; then
    echo "FAIL $arch: clang failed:" >&3
    sed 's/^/    /' "$log" | head -20 >&3
    status=1
    continue
  fi
  if grep -qi 'processor' "$log"; then
    echo "FAIL $arch: clang does not know this processor:" >&3
    status=1
  elif grep -q 'warning' "$log"; then
    echo "FAIL $arch: clang warned:" >&3
    status=1
  fi
  sed 's/^/    /' "$log" | head -20 >&3
  if ! grep -q "^[[:space:]]*\.amdgcn_target \"amdgcn-amd-amdhsa--$arch\"" "$work/$arch.s"; then
    echo "FAIL $arch: the assembly is not for $arch" >&3
    status=1
    continue
  fi
  built+=("$work/$arch.s")
done

if (( ${#built[@]} > 0 )); then
  format=(--table)
  [[ "$tsv" == 1 ]] && format=()
  mix_status=0
  "$root/tools/amdgcn-mix" --source "$kernels/search.cl" "${format[@]}" --check \
    --target "$target_arch=$target_per_nonce" "${built[@]}" >"$work/mix.out" || mix_status=$?
  grep -v '^FAIL' "$work/mix.out" || true
  grep '^FAIL' "$work/mix.out" >&3 || true
  (( mix_status == 0 )) || status=1
fi

if [[ "$tsv" == 0 ]]; then
  if [[ -z "$ocloc" ]]; then
    echo "opencl-gate: ocloc not installed; Intel Arc (dg2) build not checked"
  elif [[ "$(cat "$work/intel.status")" != 0 ]] || ! grep -q 'Build succeeded' "$work/intel.log"; then
    echo "FAIL intel dg2: ocloc could not build the kernels:"
    sed 's/^/    /' "$work/intel.log" | head -40
    status=1
  else
    echo "ok   intel dg2: ocloc built the kernels; its warnings:"
    grep -i 'warning' "$work/intel.log" | sed 's/^/    /' || echo "    none"
  fi
fi
exit "$status"
