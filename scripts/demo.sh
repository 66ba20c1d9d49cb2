#!/usr/bin/env bash
# The main job on any machine: builds the miner if needed, starts the bundled test pool on
# 127.0.0.1 and mines against it until Ctrl-C. Without an NVIDIA GPU and driver the miner runs on
# the CPU stand-in of the CUDA runtime, and the NVML stand-in supplies temperature, power and fan.
# Environment: DEMO_SECONDS stops the run by itself after that many seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh run
echo "building (first run only takes a few minutes) ..."
# The folder and the flavour choice of the README's real-pool line: the cuda flavour where a CUDA
# compiler and an NVIDIA driver are present, whatever an earlier configure chose.
if ! configured="$(cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTAVO_BACKEND=auto 2>&1)"; then
  echo "$configured" >&2
  exit 1
fi
grep -F 'GPU back end' <<<"$configured" || true
if ! built="$(cmake --build build -j "$(nproc)" --target tavo-vornic-qrb nvml_standin_standard 2>&1)"; then
  echo "$built" >&2
  exit 1
fi

# The pool's files live in the build folder, replaced by the next run.
work="$PWD/build/demo"
rm -rf "$work"
mkdir -p "$work"
python3 tools/testpool/testpool.py --host 127.0.0.1 --port 0 --port-file "$work/port" \
  --log "$work/pool.log" --quiet >"$work/pool.out" 2>&1 &
pool=$!
cleanup() {
  kill -TERM "$pool" 2>/dev/null || true
  wait "$pool" 2>/dev/null || true
  echo "test pool log: $work/pool.log"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
if [ ! -s "$work/port" ]; then
  echo "demo: the test pool did not start within 10 s; its output:" >&2
  cat "$work/pool.out" >&2
  exit 1
fi
port="$(cat "$work/port")"
echo "test pool listening on 127.0.0.1:$port"

# The NVML stand-in only when the host has no real NVIDIA management library.
if ! ldconfig -p 2>/dev/null | grep -q 'libnvidia-ml.so.1'; then
  export LD_LIBRARY_PATH="$PWD/build/nvml/standard${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi

args=(-o "127.0.0.1:$port" -u vx1qt6mz0am9k9k8eswgqrw4g60eh6xvrasayxknhd --worker demo)
./build/tavo-vornic-qrb "${args[@]}" &
miner=$!
trap 'kill -TERM "$miner" 2>/dev/null || true' INT TERM
timer=""
if [ -n "${DEMO_SECONDS:-}" ]; then
  ( sleep "$DEMO_SECONDS"; kill -TERM "$miner" 2>/dev/null || true ) &
  timer=$!
fi
status=0
wait "$miner" || status=$?
# A Ctrl-C interrupts the first wait; the miner is then finishing its clean stop.
wait "$miner" 2>/dev/null || true
# A miner stopped before its time leaves no timer behind to signal a process id reused later.
if [ -n "$timer" ]; then
  kill -TERM "$timer" 2>/dev/null || true
fi
exit $status
