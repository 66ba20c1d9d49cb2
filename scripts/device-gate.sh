#!/usr/bin/env bash
# Static gate on the device code: compiles gpu/kernels/kernels.cu with nvcc for every architecture
# the binary ships native code for (cmake/backend.cmake, read by scripts/device-tools.sh) and
# requires, for every kernel instance, what ptxas reports as 0 bytes of spill stores, 0 bytes of
# spill loads, a 0-byte stack frame and no shared memory. Prints one line per kernel and
# architecture; on a violation prints the offending lines and exits 1. Then, for information only,
# each kernel's SASS instruction count and mix from tools/sass-mix (NVIDIA's cuobjdump, from
# scripts/gpu-tools.sh or TAVO_GPU_TOOLS); without those tools it says so and the ptxas figures
# alone decide.
#
#   scripts/device-gate.sh [--require-nvcc]
#
# Without nvcc (NVCC, else nvcc on PATH, else /usr/local/cuda/bin/nvcc) there is nothing to check:
# it says so and exits 0, or 2 with --require-nvcc. Extra nvcc flags: NVCC_FLAGS.
# About a minute on two cores (the architectures compile two at a time; the SASS counts add ten
# seconds).
set -euo pipefail

# shellcheck source=scripts/device-tools.sh
source "$(dirname "${BASH_SOURCE[0]}")/device-tools.sh"
root="$tavo_root"
archs=("${tavo_archs[@]}")
expected_kernels=14   # search<R, 4|8|16>, il::search<R, 32|64|128>, il::lanes3<R>, R in both forms

if ! nvcc="$(tavo_nvcc)"; then
  echo "device-gate: no nvcc found; nothing to check" >&2
  [[ "${1:-}" == "--require-nvcc" ]] && exit 2
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

pids=()
for arch in "${archs[@]}"; do
  tavo_compile_kernels "$nvcc" "$arch" "$work/sm_$arch" &
  pids+=($!)
  if (( ${#pids[@]} >= 2 )); then wait "${pids[0]}" || true; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid" || true; done


status=0
for arch in "${archs[@]}"; do
  log="$work/sm_$arch.log"
  if [[ ! -s "$work/sm_$arch.cubin" ]]; then
    echo "FAIL sm_$arch: nvcc failed:"
    sed 's/^/    /' "$log"
    status=1
    continue
  fi
  # One record per kernel: name, stack, spill stores, spill loads, registers, shared memory.
  report="$(awk '
    /Compiling entry function/ { if (name != "") print name, stack, st, ld, regs, smem;
                                 name = $0; sub(/.*function \047/, "", name); sub(/\047.*/, "", name);
                                 stack = st = ld = regs = "?"; smem = 0 }
    /bytes stack frame/        { stack = $1; st = $5; ld = $9 }
    /Used [0-9]+ registers/    { for (i = 1; i <= NF; i++) {
                                   if ($(i+1) ~ /^registers/) regs = $i;
                                   if ($(i+1) == "bytes" && $(i+2) ~ /^smem/) smem = $i } }
    END                        { if (name != "") print name, stack, st, ld, regs, smem }' "$log")"
  count=0
  while read -r mangled stack st ld regs smem; do
    [[ -z "$mangled" ]] && continue
    count=$((count + 1))
    name="$(echo "$mangled" | tavo_demangle)"
    line="sm_$arch  $(printf '%-60s' "$name") regs $regs  stack $stack  spill-st $st  spill-ld $ld  smem $smem"
    if [[ "$stack" == 0 && "$st" == 0 && "$ld" == 0 && "$smem" == 0 ]]; then
      echo "ok   $line"
    else
      echo "FAIL $line"
      grep -F -A3 "entry function '$mangled'" "$log" | sed 's/^/    /'
      status=1
    fi
  done <<<"$report"
  if (( count != expected_kernels )); then
    echo "FAIL sm_$arch: ptxas reported $count kernels, expected $expected_kernels"
    status=1
  fi
done

# The SASS counts inform; the ptxas checks above stay the gate.
echo
tools="$(tavo_gpu_tools 2>"$work/gpu-tools.log")" || tools=""
cubins=()
for arch in "${archs[@]}"; do
  [[ -s "$work/sm_$arch.cubin" ]] && cubins+=("$work/sm_$arch.cubin")
done
if [[ -z "$tools" || ! -x "$tools/cuobjdump" ]]; then
  echo "device-gate: no cuobjdump (TAVO_GPU_TOOLS, scripts/gpu-tools.sh); SASS counts left out"
elif (( ${#cubins[@]} > 0 )) &&
     "$root/tools/sass-mix" --tools "$tools" "${cubins[@]}" >"$work/sass.tsv" 2>"$work/sass.err"; then
  echo "SASS instructions per kernel (tools/sass-mix; alu and fma: instructions for those pipes;"
  echo "hi: the IMAD.HI among the IMAD):"
  printf '%-7s %-30s %6s %6s %6s %5s %5s %4s %5s %6s %5s %6s %5s %5s\n' \
    arch kernel total LOP3 SHF IMAD IADD3 LEA PRMT other loops alu fma hi
  while IFS=$'\t' read -r arch mangled figures; do
    name="$(echo "$mangled" | tavo_demangle | sed -E 's/\([^()]*\)$//; s/^void //')"
    # shellcheck disable=SC2086  # the figures are plain numbers, one word each
    printf '%-7s %-30s %6s %6s %6s %5s %5s %4s %5s %6s %5s %6s %5s %5s\n' "$arch" "$name" $figures
  done < <(tail -n +2 "$work/sass.tsv")
else
  echo "device-gate: tools/sass-mix failed; SASS counts left out:"
  sed 's/^/    /' "$work/sass.err"
fi
exit "$status"
