# gpu-check section "mining against the test pool": the miner against the bundled test pool on
# 127.0.0.1 for --minutes on every card it takes, the pool checking every share; no card may
# stop (each proves every profile against the CPU at its start). Meanwhile the vendors' tools are
# sampled for the readings sections (nvidia-smi; rocm-smi and sensors where an AMD or Intel GPU
# is here). It ends the miner with SIGTERM and times its exit for the SIGTERM section.
# shellcheck shell=bash

smi_query() {
  timeout 20 nvidia-smi --query-gpu=pci.bus_id,temperature.gpu,power.draw --format=csv,noheader,nounits
}

# Every 5 s until the epoch second $1, runs "$2 EPOCH", which appends one sample to its file.
sample_until() {
  local until="$1" take="$2" now nap=""
  # Stopped by SIGTERM mid-pause, it leaves no sleep behind.
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  while now="$(date +%s)" && [ "$now" -lt "$until" ]; do
    "$take" "$now" || true
    sleep 5 &
    nap=$!
    wait "$nap" || true
  done
}

# One "epoch, bus, °C, W" line per card.
take_smi() { smi_query 2>/dev/null | sed "s/^/$1, /" >>"$logs/nvidia-smi.csv"; }

# One line "EPOCH OUTPUT" in FILE ($2) of the JSON a tool ($3...) prints, its line breaks taken
# out; none when it printed nothing (sensors fails for one bad chip but shows the others).
take_json() {
  local now="$1" file="$2" out
  shift 2
  out="$(timeout 20 "$@" 2>/dev/null)" || true
  [ -n "$out" ] && printf '%s %s\n' "$now" "$(tr -d '\n' <<<"$out")" >>"$file"
}
take_rocm_smi() {
  take_json "$1" "$logs/rocm-smi.txt" rocm-smi --showbus --showtemp --showpower --showfan --json
}
take_sensors() { take_json "$1" "$logs/sensors.txt" sensors -j; }

# The -d option for the miner when every OpenCL GPU here is integrated (which it mines only when
# -d names them) and no NVIDIA card is: the OpenCL GPUs are then cards 0 to n-1.
integrated_only_devices() {
  local table="$logs/opencl-gpus.tsv" count
  [ "$have_nvidia" = 0 ] && [ "$have_opencl" = 1 ] || return 0
  cut -f7 "$table" | grep -qx no && return 0
  count="$(wc -l <"$table")"
  echo "-d"
  seq -s, 0 $((count - 1))
}

# The hashes per second of the whole rig: the CUDA cards' sum (measured vs predicted rates) plus
# the first OpenCL GPU's best profile for each OpenCL GPU the miner takes.
rig_hash_rate() {
  local opencl_rate mined=0
  opencl_rate="$(cat "$logs/opencl-best-rate" 2>/dev/null || echo 0)"
  if [ "$have_opencl" = 1 ]; then
    mined="$(cut -f7 "$logs/opencl-gpus.tsv" | grep -cx no || true)"
    [ "$mined" = 0 ] && mined="$(wc -l <"$logs/opencl-gpus.tsv")"
  fi
  awk -v r="$rig_rate" -v o="$opencl_rate" -v n="$mined" 'BEGIN { printf "%.0f", r + o * n }'
}

term_seconds=""
term_status=""
term_mining=0
section_mining() {
  begin "mining against the test pool"
  local pool_dir="$logs/pool" seconds difficulty rig
  mkdir -p "$pool_dir"
  seconds="$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 0.5 }')"
  rig="$(rig_hash_rate)"
  # About one share every two seconds for the whole rig, from the measured rate (a difficulty
  # of 1 is 2^32 hashes per share); difficulty 1 when no rate was measured.
  difficulty="$(awk -v r="$rig" 'BEGIN { d = r > 0 ? r * 2 / 4294967296 : 1;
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
  : >"$logs/rocm-smi.txt"
  : >"$logs/sensors.txt"
  local started_epoch sample_end samplers=()
  started_epoch="$(date +%s)"
  sample_end=$((started_epoch + seconds + 5))
  local takes=() take
  [ "$have_nvidia" = 1 ] && takes+=(take_smi)
  if [ "$have_opencl" = 1 ]; then
    command -v rocm-smi >/dev/null 2>&1 && takes+=(take_rocm_smi)
    command -v sensors >/dev/null 2>&1 && takes+=(take_sensors)
  fi
  for take in "${takes[@]}"; do
    sample_until "$sample_end" "$take" &
    samplers+=($!)
    children+=($!)
  done
  local devices=()
  mapfile -t devices < <(integrated_only_devices)
  [ ${#devices[@]} -gt 0 ] &&
    say "every OpenCL GPU here is integrated, which the miner takes only when named: ${devices[*]}"
  NO_COLOR=1 "$build/tavo-vornic-qrb" -o "127.0.0.1:$port" -u "$address" --worker gpucheck \
    --stats-file "$stats" --no-color "${devices[@]}" >"$console" 2>&1 &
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
  local sampler
  for sampler in "${samplers[@]}"; do
    kill -TERM "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
  done
  kill -TERM "$pool" 2>/dev/null || true
  for i in $(seq 100); do kill -0 "$pool" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pool" 2>/dev/null || true
  wait "$pool" 2>/dev/null || true

  local verdict status=0
  verdict="$(python3 - "$pool_dir/pool.log" "$console" "$stats" "$seconds" "$difficulty" "$rig" <<'EOF'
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
# A card proves every profile against the CPU before it mines; one that proved none, or failed
# later, says "stopped".
tuned = [l for l in text if re.search(r"\] gpu\d+ +auto-tuned: ", l)]
stopped = [l for l in text if re.search(r"\] gpu\d+ +stopped: ", l)]
print("cards: %d tuned, %d stopped" % (len(tuned), len(stopped)))
for l in tuned + stopped:
    print("  " + l)
try:
    print("stats file: " + open(stats).read().strip())
except OSError:
    print("stats file: none written")
ok = accepted > 0 and rejected == 0 and invalid == 0 and speed and tuned and not stopped
print("VERDICT " + ("PASS" if ok else "FAIL"))
EOF
)" || status=$?
  say "miner: $build/tavo-vornic-qrb -o 127.0.0.1:$port -u $address --worker gpucheck" \
      "--stats-file ...${devices[*]:+ ${devices[*]}} for $seconds s"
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
