# Sourced by the sanitizer and soak scripts: what a sanitizer report does to the program.
# AddressSanitizer and UndefinedBehaviorSanitizer end the process at the first report.
# ThreadSanitizer reports every race it meets and carries on, so that one run shows all of them,
# then exits with a failing status (66) even where the test itself passed. No run-time
# suppressions are in use for our code: a finding is fixed where it is. The one exception is
# PoCL's compiler (LLVM), code we do not own, which keeps its memory to the process's end: the
# OpenCL test programs pass over allocations made inside libpocl and libLLVM only
# (tests/opencl/opencl_env.cpp), and the end-to-end test of the binary on PoCL does not check
# that process's leaks (tests/e2e/opencl_test.cpp says why). (The asan preset compiles the device
# code without UBSan's checks, for speed; scripts/ubsan-ignorelist.txt says why.)
# shellcheck shell=bash
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1"
