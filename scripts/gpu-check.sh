#!/usr/bin/env bash
# One command for a machine with a GPU (NVIDIA through CUDA, AMD or Intel through OpenCL): builds
# the cuda flavour with the GPU back ends' tests and benchmarks, runs the static checks of the
# device code, and then, for each kind of GPU that is here, everything only a GPU can show: the
# back end's tests, each profile's measured rate next to the rate its instructions predict,
# compute-sanitizer over every kernel (NVIDIA), a mining run against the bundled test pool (which
# checks every share), the miner's temperature and power next to the vendor's tool, and how long
# a SIGTERM takes. Everything goes into one report file. The sections are scripts/gpu-check/*.sh.
#
#   scripts/gpu-check.sh [--minutes N] [--report FILE] [--static-only]
#
#   --minutes N     minutes of mining against the test pool (default 3; decimals allowed)
#   --report FILE   the report (default build-gpu-check/gpu-check-report.txt)
#   --static-only   build nothing of its own: the static checks (on the cuda smoke run's build)
#                   and the GPU probes only, then stop as without a GPU (for CI)
#
# Exit status: 0 every section passed; 1 a section failed; 2 stopped before the GPU sections
# (no usable GPU of either kind here, or --static-only) with every section until then passed; 64
# a bad command line. Environment: BUILD_DIR (default build-gpu-check), JOBS (default: number of
# cores).
set -euo pipefail

usage() { sed -n '/^#   scripts\/gpu-check\.sh /,/(for CI)$/p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

minutes=3
report=""
static_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="${2:-}"; shift 2 || { usage >&2; exit 64; } ;;
    --report) report="${2:-}"; shift 2 || { usage >&2; exit 64; } ;;
    --static-only) static_only=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "gpu-check: unknown argument '$1'" >&2; usage >&2; exit 64 ;;
  esac
done
if ! [[ "$minutes" =~ ^[0-9]+(\.[0-9]+)?$ ]] || ! awk -v m="$minutes" 'BEGIN { exit !(m > 0) }'; then
  echo "gpu-check: --minutes expects a number above 0 (got '$minutes')" >&2
  exit 64
fi
# The report path is the caller's; everything else is relative to the repository.
if [ -n "$report" ]; then
  [ "$report" = "${report#/}" ] && report="$PWD/$report"
fi
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
# shellcheck source=scripts/device-tools.sh
source "$root/scripts/device-tools.sh"
build="${BUILD_DIR:-build-gpu-check}"
[ "$build" = "${build#/}" ] && build="$root/$build"
jobs="${JOBS:-$(nproc)}"
report="${report:-$build/gpu-check-report.txt}"
logs="$build/gpu-check-logs"
rm -rf "$logs"
mkdir -p "$logs" "$(dirname "$report")"

# Every process this script starts in the background, stopped by id on any exit.
children=()
stop_children() {
  local pid
  for pid in "${children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
}
trap stop_children EXIT

# The demo's payout address: a test pool pays nobody.
readonly address=vx1qt6mz0am9k9k8eswgqrw4g60eh6xvrasayxknhd
# The GPU sections by the cards they need, as the summary names them; not_run splits at commas.
readonly nvidia_checks="GPU tests, measured vs predicted rates, NVML readings vs nvidia-smi, compute-sanitizer"
readonly opencl_checks="OpenCL tests, OpenCL measured vs modelled rates, AMD/Intel readings vs rocm-smi/sensors"
readonly not_checked="GPU tests, mining against the test pool, measured vs predicted rates, NVML readings vs nvidia-smi, compute-sanitizer, SIGTERM time, $opencl_checks"

# ----- the report: each section's text is kept until the end, where the summary goes first.

body="$logs/sections.txt"
: >"$body"
names=()
results=()
failed=0
current=""

begin() {
  current="$1"
  section_started=$SECONDS
  echo "gpu-check: $current ..."
  printf '\n== %s ==\n' "$current" >>"$body"
}
say() { printf '%s\n' "$@" >>"$body"; }
# Adds a file to the section, indented; only its last N lines when N is given.
quote() {
  local file="$1" lines="${2:-}"
  [ -s "$file" ] || { say "  (no output)"; return 0; }
  if [ -n "$lines" ]; then tail -n "$lines" "$file"; else cat "$file"; fi | sed 's/^/  /' >>"$body"
}
finish() {
  local result="$1" took=$((SECONDS - section_started))
  say "result: $result ($took s)"
  names+=("$current")
  results+=("$result")
  [ "$result" = FAIL ] && failed=1
  echo "gpu-check: $current: $result ($took s)"
}
# Adds a NOT CHECKED line for each section of the comma-separated list (default: every GPU section).
not_run() {
  local why="$1" name skipped
  IFS=',' read -ra skipped <<<"${2:-$not_checked}"
  for name in "${skipped[@]}"; do
    names+=("${name# }")
    results+=("NOT CHECKED ($why)")
  done
}

write_report() {
  {
    echo "Tavo Vornic QRB gpu-check report"
    echo "date:    $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo "host:    $(uname -n), $(uname -sr), $(nproc) cores"
    echo "commit:  $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD 2>/dev/null || echo ' (with local changes)')"
    echo "command: scripts/gpu-check.sh --minutes $minutes$([ "$static_only" = 1 ] && echo ' --static-only')"
    echo "logs:    $logs"
    echo
    echo "== summary =="
    local i
    for i in "${!names[@]}"; do printf '%-38s %s\n' "${names[$i]}" "${results[$i]}"; done
    cat "$body"
  } >"$report"
}

# ----- the sections, one file each, in the order they run

# shellcheck source=scripts/gpu-check/build.sh
source "$root/scripts/gpu-check/build.sh"
# shellcheck source=scripts/gpu-check/static.sh
source "$root/scripts/gpu-check/static.sh"
# shellcheck source=scripts/gpu-check/probe.sh
source "$root/scripts/gpu-check/probe.sh"
# shellcheck source=scripts/gpu-check/tests.sh
source "$root/scripts/gpu-check/tests.sh"
# shellcheck source=scripts/gpu-check/rates.sh
source "$root/scripts/gpu-check/rates.sh"
# shellcheck source=scripts/gpu-check/opencl-rates.sh
source "$root/scripts/gpu-check/opencl-rates.sh"
# shellcheck source=scripts/gpu-check/sanitizer.sh
source "$root/scripts/gpu-check/sanitizer.sh"
# shellcheck source=scripts/gpu-check/mining.sh
source "$root/scripts/gpu-check/mining.sh"
# shellcheck source=scripts/gpu-check/readings.sh
source "$root/scripts/gpu-check/readings.sh"
# shellcheck source=scripts/gpu-check/opencl-readings.sh
source "$root/scripts/gpu-check/opencl-readings.sh"
# shellcheck source=scripts/gpu-check/sigterm.sh
source "$root/scripts/gpu-check/sigterm.sh"

# ----- the run

# A section decides its result from its own checks; an unforeseen failing command inside one
# must not end the run without a report.
run() { "$@" || true; }

# Which kinds of GPU the probes found (1) or not (0); the sections read them.
have_nvidia=0
have_opencl=0

main() {
  local built=0
  section_build && built=1
  run section_gate
  run section_images
  run section_opencl_gate
  probe_reason=""
  opencl_reason=""
  section_probe && have_nvidia=1
  section_opencl_probe && have_opencl=1
  if [ "$have_nvidia" = 0 ] && [ "$have_opencl" = 0 ]; then
    not_run "no GPU here"
    stop "no GPU here (NVIDIA: $probe_reason; AMD/Intel: $opencl_reason): built and checked statically; not checked: $not_checked"
  fi
  if [ "$static_only" = 1 ] || [ "$built" = 0 ]; then
    local why="--static-only"
    [ "$built" = 0 ] && why="the build failed"
    not_run "$why"
    stop "stopped before the GPU sections ($why): not checked: $not_checked"
  fi
  if [ "$have_nvidia" = 1 ]; then
    run section_gpu_tests
    run section_rates
    run section_sanitizer
  else
    not_run "no NVIDIA GPU here" "$nvidia_checks"
  fi
  if [ "$have_opencl" = 1 ]; then
    run section_opencl_tests
    run section_opencl_rates
  else
    not_run "no AMD or Intel GPU here" "$opencl_checks"
  fi
  run section_mining
  [ "$have_nvidia" = 1 ] && run section_readings
  [ "$have_opencl" = 1 ] && run section_opencl_readings
  run section_sigterm
  write_report
  echo "gpu-check: report: $report"
  say_failures && exit 1
  echo "gpu-check: every section passed"
}

# Names the failed sections; false when none failed.
say_failures() {
  [ "$failed" = 1 ] || return 1
  local i list=""
  for i in "${!names[@]}"; do [ "${results[$i]}" = FAIL ] && list+="${list:+; }${names[$i]}"; done
  echo "gpu-check: FAILED: $list"
}

# Ends the run before the GPU sections with the given line: status 2, or 1 when a section failed.
stop() {
  write_report
  echo "gpu-check: $1"
  echo "gpu-check: report: $report"
  say_failures && exit 1
  exit 2
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main
fi
