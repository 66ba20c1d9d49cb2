# gpu-check section "measured vs predicted rates" (NVIDIA): each profile's rate per card in both
# rotation forms from gpu_bench, next to the rate the kernels' instruction mix predicts
# (bench/device-report --mix and tools/gpu-rates).
# shellcheck shell=bash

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
