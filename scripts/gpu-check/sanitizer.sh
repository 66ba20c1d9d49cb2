# gpu-check section "compute-sanitizer" (NVIDIA): memcheck over one batch of each kernel.
# shellcheck shell=bash

# compute-sanitizer on PATH, else where the full toolkit puts it beside nvcc.
sanitizer_path() {
  local candidate toolkit
  toolkit="$(dirname "$(tavo_nvcc || echo .)")"
  for candidate in "$(command -v compute-sanitizer || true)" "$toolkit/compute-sanitizer" \
                   "$toolkit/../compute-sanitizer/compute-sanitizer"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return 0; }
  done
  return 1
}

section_sanitizer() {
  begin "compute-sanitizer"
  say "memcheck over one batch of each kernel"
  local tool log="$logs/compute-sanitizer.log" status=0
  if ! tool="$(sanitizer_path)"; then
    say "compute-sanitizer not found (on PATH or beside nvcc): it comes with the full CUDA toolkit"
    finish FAIL
    return
  fi
  # The widest-target search launches each search kernel once; the lanes check of the first
  # interleaved profile (argument 3) launches il::lanes3.
  local filter='AllProfiles/ProfileTest.SearchAtTheWidestTargetFillsEverySlot/*:AllProfiles/ProfileTest.CheckLanesMatchTheProofOfWorkHash/profile3'
  CUDA_DEVICE_ORDER=PCI_BUS_ID timeout 1800 "$tool" --tool memcheck --error-exitcode 3 \
    "$build/tests/gpu/gpu_kernels_test" --gtest_filter="$filter" >"$log" 2>&1 || status=$?
  say "$tool --tool memcheck gpu_kernels_test --gtest_filter=$filter"
  grep -E 'ERROR SUMMARY|^\[  (PASSED|FAILED|SKIPPED) ' "$log" | sed 's/^/  /' >>"$body" || true
  if [ "$status" -eq 0 ] && grep -q 'ERROR SUMMARY: 0 errors' "$log" &&
     grep -q '^\[  PASSED  \] 7 tests' "$log" && ! grep -q '^\[  SKIPPED \]' "$log"; then
    finish PASS
  else
    say "status $status; the end of its output:"
    quote "$log" 60
    finish FAIL
  fi
}
