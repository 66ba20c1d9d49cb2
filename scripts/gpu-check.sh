#!/usr/bin/env bash
# One command for a machine with an NVIDIA GPU: builds the cuda flavour with the GPU back end's
# tests and gpu_bench, runs the static checks of the device code, and then, when a GPU is usable,
# everything only a GPU can show: the back end's tests on the real runtime, each profile's measured
# rate next to the throughput estimate, compute-sanitizer over every kernel, a mining run against
# the bundled test pool (which checks every share), the miner's temperature and power next to
# nvidia-smi, and how long a SIGTERM takes. Everything goes into one report file.
#
#   scripts/gpu-check.sh [--minutes N] [--report FILE] [--static-only]
#
#   --minutes N     minutes of mining against the test pool (default 3; decimals allowed)
#   --report FILE   the report (default build-gpu-check/gpu-check-report.txt)
#   --static-only   build nothing of its own: the static checks (on the cuda smoke run's build)
#                   and the GPU probe only, then stop as without a GPU (for CI)
#
# Exit status: 0 every section passed; 1 a section failed; 2 stopped before the GPU sections
# (no usable NVIDIA GPU here, or --static-only) with every section until then passed; 64 a bad
# command line. Environment: BUILD_DIR (default build-gpu-check), JOBS (default: number of cores).
set -euo pipefail

usage() { sed -n '9,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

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
readonly not_checked="GPU tests, mining against the test pool, measured vs predicted rates, NVML readings vs nvidia-smi, compute-sanitizer, SIGTERM time"

# ----- the report: each section's text is kept until the end, where the summary goes first.

body="$logs/sections.txt"
: >"$body"
names=()
results=()
failed=0
current=""

begin() {
  current="$1"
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
  local result="$1"
  say "result: $result"
  names+=("$current")
  results+=("$result")
  [ "$result" = FAIL ] && failed=1
  echo "gpu-check: $current: $result"
}
not_run() {
  local why="$1" name skipped
  IFS=',' read -ra skipped <<<"$not_checked"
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
    for i in "${!names[@]}"; do printf '%-30s %s\n' "${names[$i]}" "${results[$i]}"; done
    cat "$body"
  } >"$report"
}

# ----- 1. the build

nvcc_path() {
  # shellcheck source=scripts/cuda-compiler.sh
  (source scripts/cuda-compiler.sh "gpu-check: no CUDA compiler (nvcc): the GPU checks need the cuda flavour" &&
     command -v nvcc)
}

section_build() {
  begin "build"
  say "the cuda flavour with the GPU back end's tests and gpu_bench"
  local nvcc log="$logs/build.log"
  if ! nvcc="$(nvcc_path 2>"$log")"; then
    quote "$log"
    finish FAIL
    return 1
  fi
  # shellcheck disable=SC2031  # the helper's subshell only found it
  PATH="$(dirname "$nvcc"):$PATH"
  export PATH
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
  # Only what the checks use: the miner, the back end's test programs (label gpu) and gpu_bench.
  local targets=(tavo-vornic-qrb tavo_tests_gpu gpu_bench)
  if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >>"$log" 2>&1; then
    say "build failed; the end of its output:"
    quote "$log" 40
    finish FAIL
    return 1
  fi
  say "built in $((SECONDS - started)) s in $build: ${targets[*]}"
  finish PASS
}

# ----- 2. and 3. the static checks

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

# ----- 4. is there a GPU?

section_probe() {
  begin "NVIDIA GPU present"
  local log="$logs/probe.log" reason=""
  if [ ! -r /proc/driver/nvidia/version ]; then
    reason="/proc/driver/nvidia/version is missing: no NVIDIA kernel driver loaded"
  elif ! command -v nvidia-smi >/dev/null 2>&1; then
    reason="nvidia-smi is not on PATH"
  elif ! timeout 60 nvidia-smi -L >"$log" 2>&1 || ! grep -q '^GPU [0-9]' "$log"; then
    reason="nvidia-smi -L failed: $(head -c 300 "$log" | tr '\n' ' ')"
  fi
  say "checked: /proc/driver/nvidia/version readable, nvidia-smi -L lists a GPU"
  if [ -n "$reason" ]; then
    say "no usable GPU: $reason"
    finish "ABSENT"
    probe_reason="$reason"
    return 1
  fi
  say "driver: $(head -1 /proc/driver/nvidia/version)"
  quote "$log"
  [ -n "${CUDA_VISIBLE_DEVICES:-}" ] && say "CUDA_VISIBLE_DEVICES=$CUDA_VISIBLE_DEVICES"
  finish PASS
}

# ----- 5. the back end's tests on the real runtime

section_gpu_tests() {
  begin "GPU tests"
  say "ctest: every test labelled gpu that the cuda flavour builds, on the real runtime"
  local log="$logs/gpu-tests.log"
  # The back end's tests (label gpu): in the cuda flavour these are only the ones that need no
  # hook or environment knob of the CPU stand-in.
  local listed
  listed="$(cd "$build" && ctest --show-only -L '^gpu$')" || listed=""
  if ! grep -Eq 'Total Tests: [1-9]' <<<"$listed"; then
    say "CTest lists no test labelled gpu in $build"
    finish FAIL
    return
  fi
  local status=0
  (cd "$build" && CUDA_DEVICE_ORDER=PCI_BUS_ID timeout 1800 ctest --output-on-failure --timeout 600 \
     -L '^gpu$') >"$log" 2>&1 || status=$?
  grep -E 'tests passed|tests failed|Total Test time' "$log" | sed 's/^/  /' >>"$body" || true
  # A kernel test skips only when it finds no device: on a GPU machine that is a failure.
  local skipped
  skipped="$(grep -c '\*\*\*Skipped' "$log" || true)"
  if [ "$status" -ne 0 ] || [ "$skipped" -ne 0 ]; then
    say "ctest status $status, $skipped skipped; failing or skipped tests:"
    grep -E '\*\*\*(Failed|Skipped|Timeout|Exception)|Not Run' "$log" | sed 's/^/  /' >>"$body" || true
    quote "$log" 60
    finish FAIL
  else
    finish PASS
  fi
}

# ----- 6. measured rates next to the throughput estimate

# The CUDA_VISIBLE_DEVICES value that makes card `index` (of the current selection) device 0.
visible_entry() {
  local index="$1" entries
  if [ -z "${CUDA_VISIBLE_DEVICES:-}" ]; then echo "$index"; return; fi
  IFS=',' read -ra entries <<<"$CUDA_VISIBLE_DEVICES"
  echo "${entries[$index]}"
}

# One entry of the context of gpu_bench's device list.
context_value() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["context"].get(sys.argv[2], ""))' \
    "$logs/devices.json" "$1"
}

# The native image the driver runs on a card of compute capability M.m: the newest shipped one of
# the same major version ("none": only the PTX, if the card is newer).
native_image() {
  local major="${1%.*}" minor="${1#*.}" arch image=none
  [[ "$major$minor" =~ ^[0-9]+$ ]] || { echo none; return; }
  for arch in "${tavo_archs[@]}"; do
    if (( arch / 10 == major && arch % 10 <= minor )); then image="sm_$arch"; fi
  done
  echo "$image"
}

# Instructions per nonce of each profile's kernel in both rotation forms in the given native
# image, as a TSV table: profile form kernel per_nonce_total LOP3 SHF IMAD other alu fma
# imad_hi (tools/gpu-rates reads it).
mix_table() { bash bench/device-report --mix "$1"; }

cards=0
rig_rate=0
section_rates() {
  begin "measured vs predicted rates"
  say "gpu_bench BM_Profile per card next to bench/device-report --mix and the pipes' throughput"
  local listing="$logs/devices.json"
  if ! CUDA_DEVICE_ORDER=PCI_BUS_ID timeout 120 "$build/bench/gpu_bench" --benchmark_filter=BM_OpenSslSha3 \
       --benchmark_format=json >"$listing" 2>"$logs/devices.err"; then
    say "gpu_bench could not list the devices:"
    quote "$logs/devices.err"
    finish FAIL
    return
  fi
  cards="$(context_value gpu_count 2>>"$logs/devices.err")" || cards=0
  if ! [[ "$cards" =~ ^[0-9]+$ ]] || [ "$cards" -lt 1 ]; then
    say "gpu_bench sees no CUDA device (nvidia-smi does): the runtime cannot use the cards"
    finish FAIL
    return
  fi
  local i arch
  declare -A mixed=()
  for ((i = 0; i < cards; i++)); do
    CUDA_DEVICE_ORDER=PCI_BUS_ID CUDA_VISIBLE_DEVICES="$(visible_entry "$i")" timeout 900 \
      "$build/bench/gpu_bench" --benchmark_filter=BM_Profile --benchmark_format=json \
      >"$logs/bench-gpu$i.json" 2>"$logs/bench-gpu$i.err" || true
    arch="$(native_image "$(context_value "gpu${i}_compute_capability")")"
    echo "$arch" >"$logs/image-gpu$i"
    if [ "$arch" != none ] && [ -z "${mixed[$arch]:-}" ]; then
      mix_table "$arch" >"$logs/mix-$arch.tsv" 2>"$logs/mix-$arch.err" || true
      mixed[$arch]=1
    fi
  done
  local table="$logs/rates.txt" status=0
  python3 "$root/tools/gpu-rates" "$logs" "$cards" >"$table" 2>&1 || status=$?
  quote "$table"
  rig_rate="$(cat "$logs/rig-rate" 2>/dev/null || echo 0)"
  say "estimate per nonce and multiprocessor: clocks = max(alu/64, fma/64, total/128);" \
      "predicted rate = multiprocessors x clock / clocks. PASS needs a measured and a predicted" \
      "rate for every profile and form of every card; the ratio itself is information. hi/2:" \
      "the prediction with IMAD.HI at half the IMAD rate, max(clocks, (fma + hi)/64)."
  if [ "$status" -eq 0 ]; then finish PASS; else finish FAIL; fi
}

# ----- 7. compute-sanitizer over one batch of each kernel

sanitizer_path() {
  local candidate
  for candidate in "$(command -v compute-sanitizer || true)" \
                   "$(dirname "$(command -v nvcc)")/compute-sanitizer" \
                   "$(dirname "$(command -v nvcc)")/../compute-sanitizer/compute-sanitizer"; do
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

# ----- 8. to 10. mining against the test pool, readings, SIGTERM

smi_query() {
  timeout 20 nvidia-smi --query-gpu=pci.bus_id,temperature.gpu,power.draw --format=csv,noheader,nounits
}

# Samples nvidia-smi every 5 s until the given epoch second, one "epoch, bus, °C, W" line per card.
sample_smi() {
  local until="$1" now nap=""
  # Stopped by SIGTERM mid-pause, it leaves no sleep behind.
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  while now="$(date +%s)" && [ "$now" -lt "$until" ]; do
    smi_query 2>/dev/null | sed "s/^/$now, /" >>"$logs/nvidia-smi.csv" || true
    sleep 5 &
    nap=$!
    wait "$nap" || true
  done
}

term_seconds=""
term_status=""
term_mining=0
section_mining() {
  begin "mining against the test pool"
  local pool_dir="$logs/pool" seconds difficulty
  mkdir -p "$pool_dir"
  seconds="$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 0.5 }')"
  # About one share every two seconds for the whole rig, from the measured rate (a difficulty
  # of 1 is 2^32 hashes per share); difficulty 1 when no rate was measured.
  difficulty="$(awk -v r="$rig_rate" 'BEGIN { d = r > 0 ? r * 2 / 4294967296 : 1;
                                              if (d < 1e-6) d = 1e-6; printf "%.6g", d }')"
  python3 tools/testpool/testpool.py --host 127.0.0.1 --port 0 --port-file "$pool_dir/port" \
    --difficulty "$difficulty" --log "$pool_dir/pool.log" --quiet >"$pool_dir/pool.out" 2>&1 &
  local pool=$! i
  children+=("$pool")
  for i in $(seq 100); do [ -s "$pool_dir/port" ] && break; sleep 0.1; done
  if [ ! -s "$pool_dir/port" ]; then
    say "the test pool did not start within 10 s:"
    quote "$pool_dir/pool.out"
    kill -TERM "$pool" 2>/dev/null || true
    wait "$pool" 2>/dev/null || true
    finish FAIL
    return
  fi
  local port console="$logs/miner-console.txt" stats="$logs/stats.json"
  port="$(cat "$pool_dir/port")"
  : >"$logs/nvidia-smi.csv"
  local started_epoch
  started_epoch="$(date +%s)"
  sample_smi $((started_epoch + seconds + 5)) &
  local sampler=$!
  children+=("$sampler")
  NO_COLOR=1 "$build/tavo-vornic-qrb" -o "127.0.0.1:$port" -u "$address" --worker gpucheck \
    --stats-file "$stats" --no-color >"$console" 2>&1 &
  local miner=$! deadline=$((SECONDS + seconds)) early=""
  children+=("$miner")
  while [ "$SECONDS" -lt "$deadline" ]; do
    if ! kill -0 "$miner" 2>/dev/null; then early=1; break; fi
    sleep 1
  done

  local miner_status=0
  if [ -n "$early" ]; then
    wait "$miner" || miner_status=$?
  else
    # The SIGTERM time: the miner is mining when its last ten-second report shows a rate.
    grep -Eq '\] gpu[0-9]+ +[0-9.]+ [kMG]?H/s' "$console" && term_mining=1
    local t0 t1
    t0="$(date +%s.%N)"
    kill -TERM "$miner"
    for i in $(seq 300); do kill -0 "$miner" 2>/dev/null || break; sleep 0.1; done
    t1="$(date +%s.%N)"
    if kill -0 "$miner" 2>/dev/null; then
      kill -KILL "$miner" 2>/dev/null || true
      term_status="still running 30 s after SIGTERM: killed"
    fi
    wait "$miner" || miner_status=$?
    term_seconds="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
    [ -z "$term_status" ] && term_status="$miner_status"
  fi
  kill -TERM "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  kill -TERM "$pool" 2>/dev/null || true
  for i in $(seq 100); do kill -0 "$pool" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pool" 2>/dev/null || true
  wait "$pool" 2>/dev/null || true

  local verdict status=0
  verdict="$(python3 - "$pool_dir/pool.log" "$console" "$stats" "$seconds" "$difficulty" "$rig_rate" <<'EOF'
import json, re, sys

log, console, stats, seconds, difficulty, rig = sys.argv[1:7]
accepted = rejected = invalid = 0
stopped = None
reasons = {}
for line in open(log):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if event.get("event") == "submit":
        if event.get("verdict") == "accepted":
            accepted += 1
        else:
            rejected += 1
            reasons[event.get("reason")] = reasons.get(event.get("reason"), 0) + 1
        if event.get("valid") is False:
            invalid += 1
    elif event.get("event") == "stopped":
        stopped = event
print("pool (difficulty %s): %d accepted, %d rejected, %d invalid%s"
      % (difficulty, accepted, rejected, invalid,
         "" if stopped else "; the pool logged no stop (its counts are from the submit events)"))
for reason, count in sorted(reasons.items(), key=lambda kv: -kv[1]):
    print("  rejected %d x %s" % (count, reason))
expected = float(rig) * float(seconds) / (float(difficulty) * 2 ** 32)
if expected > 0:
    print("expected at the measured rate: about %.0f shares in %s s (less the start-up)"
          % (expected, seconds))
text = open(console, encoding="utf-8", errors="replace").read().splitlines()
speed = [l for l in text if re.search(r"\] speed ", l)]
gpus = [l for l in text if re.search(r"\] gpu\d+ +[0-9.]+ [kMG]?H/s", l)]
print("console: %d speed lines, %d per-GPU rate lines; every speed line and each card's last:"
      % (len(speed), len(gpus)))
last = {}
for l in gpus:
    last[re.search(r"\] (gpu\d+)", l).group(1)] = l
for l in speed + [last[k] for k in sorted(last)]:
    print("  " + l)
for l in [l for l in text if re.search(r"REJECTED|error|failed", l)][:10]:
    print("  " + l)
try:
    print("stats file: " + open(stats).read().strip())
except OSError:
    print("stats file: none written")
ok = accepted > 0 and rejected == 0 and invalid == 0 and speed
print("VERDICT " + ("PASS" if ok else "FAIL"))
EOF
)" || status=$?
  say "miner: $build/tavo-vornic-qrb -o 127.0.0.1:$port -u $address --worker gpucheck" \
      "--stats-file ... for $seconds s"
  if [ -n "$early" ]; then
    say "the miner exited by itself after $((seconds - (deadline - SECONDS))) s with status $miner_status"
  fi
  grep -v '^VERDICT' <<<"$verdict" >>"$body" || true
  if [ -z "$early" ] && [ "$status" -eq 0 ] && grep -qx 'VERDICT PASS' <<<"$verdict"; then
    finish PASS
  else
    say "the last 40 lines of the miner's console:"
    quote "$console" 40
    finish FAIL
  fi
}

section_readings() {
  begin "NVML readings vs nvidia-smi"
  say "each gpuN line of the miner's console next to the nvidia-smi sample nearest in time"
  local out="$logs/readings.txt" status=0
  if [ ! -s "$logs/devices.json" ]; then
    say "no PCI bus ids: gpu_bench listed no devices (measured vs predicted rates)"
    finish FAIL
    return
  fi
  python3 - "$logs/miner-console.txt" "$logs/nvidia-smi.csv" "$logs/devices.json" >"$out" 2>&1 <<'EOF' || status=$?
import json, re, sys, time

console, samples_file, listing = sys.argv[1:4]
ctx = json.load(open(listing))["context"]

def bus_key(text):
    # "00000000:01:00.0" (nvidia-smi) and "0000:01:00.0" (the runtime) name the same card.
    domain, _, rest = text.strip().lower().partition(":")
    return "%x:%s" % (int(domain, 16), rest)

bus = {int(k[3:-len("_pci_bus_id")]): bus_key(v) for k, v in ctx.items()
       if re.fullmatch(r"gpu\d+_pci_bus_id", k)}
samples = []   # (seconds of the day, bus, celsius, watts)
for line in open(samples_file):
    parts = [p.strip() for p in line.split(",")]
    if len(parts) < 4:
        continue
    t = time.localtime(int(parts[0]))
    def number(text):
        try:
            return float(text)
        except ValueError:
            return None
    samples.append((t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec, bus_key(parts[1]),
                    number(parts[2]), number(parts[3])))
pattern = re.compile(r"^\[(\d\d):(\d\d):(\d\d)\] gpu(\d+) +[0-9.]+ [kMG]?H/s"
                     r"(?:  (\d+)\u00b0C)?(?:  (\d+) W)?")
compared = {}
mismatches = {}
for line in open(console, encoding="utf-8", errors="replace"):
    m = pattern.match(line)
    if not m:
        continue
    hh, mm, ss, gpu = (int(x) for x in m.groups()[:4])
    celsius = int(m.group(5)) if m.group(5) else None
    watts = int(m.group(6)) if m.group(6) else None
    when = hh * 3600 + mm * 60 + ss
    if gpu not in bus:
        print("gpu%d: no PCI bus id in gpu_bench's device list" % gpu)
        mismatches[gpu] = mismatches.get(gpu, 0) + 1
        continue
    near = [s for s in samples if s[1] == bus[gpu]]
    if not near:
        continue
    def gap(s):
        d = abs(s[0] - when)
        return min(d, 86400 - d)
    sample = min(near, key=gap)
    if gap(sample) > 4:
        continue
    compared[gpu] = compared.get(gpu, 0) + 1
    problems = []
    if sample[2] is not None and (celsius is None or abs(celsius - sample[2]) > 3):
        problems.append("temperature %s vs %.0f \u00b0C" % (celsius, sample[2]))
    # The console shows whole watts, cut off.
    if sample[3] is not None and (watts is None or abs(watts + 0.5 - sample[3]) > 0.15 * sample[3] + 1):
        problems.append("power %s vs %.1f W" % (watts, sample[3]))
    if problems:
        mismatches[gpu] = mismatches.get(gpu, 0) + 1
        print("mismatch %s: %s" % (line.strip(), "; ".join(problems)))
ok = True
for gpu in sorted(bus):
    n, bad = compared.get(gpu, 0), mismatches.get(gpu, 0)
    print("gpu%d (PCI %s): %d lines compared with nvidia-smi, %d mismatches" % (gpu, bus[gpu], n, bad))
    # Readings taken at slightly different moments: an odd power swing is allowed, a pattern is not.
    ok = ok and n > 0 and bad * 5 <= n
sys.exit(0 if ok and bus else 1)
EOF
  quote "$out"
  say "tolerance: 3 °C and 15 % of nvidia-smi's power (+1 W for the console's whole watts);" \
      "PASS needs every card compared and at most one line in five off."
  if [ "$status" -eq 0 ]; then finish PASS; else finish FAIL; fi
}

section_sigterm() {
  begin "SIGTERM time"
  if [ -z "$term_seconds" ]; then
    say "not timed: the mining run ended before its SIGTERM (section above)"
    finish FAIL
    return
  fi
  say "SIGTERM at the end of the mining run above: exit after $term_seconds s, status $term_status" \
      "(must be under 10 s with status 0; it was mining: $([ "$term_mining" = 1 ] && echo yes || echo no))"
  if [ "$term_mining" = 1 ] && [ "$term_status" = 0 ] &&
     awk -v s="$term_seconds" 'BEGIN { exit !(s < 10) }'; then
    finish PASS
  else
    finish FAIL
  fi
}

# ----- the run

# A section decides its result from its own checks; an unforeseen failing command inside one
# must not end the run without a report.
run() { "$@" || true; }

main() {
  local built=0
  section_build && built=1
  run section_gate
  run section_images
  probe_reason=""
  if ! section_probe; then
    not_run "no NVIDIA GPU here"
    stop "no NVIDIA GPU here ($probe_reason): built and checked statically; not checked: $not_checked"
  fi
  if [ "$static_only" = 1 ] || [ "$built" = 0 ]; then
    local why="--static-only"
    [ "$built" = 0 ] && why="the build failed"
    not_run "$why"
    stop "stopped before the GPU sections ($why): not checked: $not_checked"
  fi
  run section_gpu_tests
  run section_rates
  run section_sanitizer
  run section_mining
  run section_readings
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
