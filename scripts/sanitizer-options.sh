# Sourced by the sanitizer and soak scripts: what a sanitizer report does to the program.
# A report ends the process with a failing status even where a test would pass. No suppressions
# are in use: a finding is fixed where it is.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1"
