# gpu-check section "OpenCL measured vs modelled rates": each OpenCL profile's rate in both forms
# on the first AMD or Intel card (opencl_bench BM_OpenClProfile), next to the rate that
# `bench/device-report --amd-model` models from the kernels' AMD instructions and the card's
# compute units and clock. Intel cards have no model: measured only.
# shellcheck shell=bash

# One tab-separated line per benchmark run of Google Benchmark's JSON file $1: name, the error,
# real time, its unit, the MH/s counter; "-" for what is not there (no error: it ran).
bench_rows() {
  python3 -c '
import json, sys
for run in json.load(open(sys.argv[1])).get("benchmarks", []):
    if run.get("run_type", "iteration") != "iteration":
        continue
    error = run.get("error_message", "error") if run.get("error_occurred") else ""
    seconds = "%.4g" % run["real_time"] if "real_time" in run else ""
    fields = (run.get("name", ""), error, seconds, run.get("time_unit", ""), run.get("MH/s", ""))
    print("\t".join(" ".join(str(f).split()) or "-" for f in fields))
' "$1"
}

# The model's inputs for the probe's first OpenCL GPU, "GFX CUS MHZ", or why there are none.
# AMD's OpenCL runtime names the device by its architecture (gfx1030) and, on RDNA (gfx10 and
# later), counts work-group processors, two compute units each, as its compute units.
amd_model_inputs() {
  local vendor name units mhz gfx
  IFS=$'\t' read -r _ vendor name _ units mhz _ <"$logs/opencl-gpus.tsv"
  if [ "$vendor" != AMD ]; then
    echo "no model for $vendor cards: measured only"
    return 1
  fi
  gfx="$(grep -oE 'gfx[0-9a-f]+' <<<"$name" | head -1)" || gfx=""
  if [ -z "$gfx" ]; then
    echo "no model: the device name '$name' names no gfx architecture (AMD's own runtime does)"
    return 1
  fi
  if ! [[ "$units" =~ ^[1-9][0-9]*$ && "$mhz" =~ ^[1-9][0-9]*$ ]]; then
    echo "no model: clinfo gave no compute units ('$units') or clock ('$mhz') for $gfx"
    return 1
  fi
  [[ "$gfx" =~ ^gfx1[0-9][0-9a-f]{2}$ ]] && units=$((units * 2))
  echo "$gfx $units $mhz"
}

section_opencl_rates() {
  begin "OpenCL measured vs modelled rates"
  say "opencl_bench BM_OpenClProfile on OpenCL GPU 0 (the first of the probe's list; the others" \
      "are not measured) next to bench/device-report --amd-model"
  local json="$logs/opencl-bench.json" model="$logs/amd-model.txt" inputs status=0
  timeout 900 "$build/bench/opencl_bench" --benchmark_filter='^BM_OpenClProfile/' \
    --benchmark_format=json >"$json" 2>"$logs/opencl-bench.err" || status=$?
  : >"$model"
  if inputs="$(amd_model_inputs)"; then
    say "model for $inputs (architecture, compute units, MHz; on RDNA twice the compute units" \
        "clinfo gives, which are work-group processors there)"
    # shellcheck disable=SC2086  # three words
    if ! bash bench/device-report --amd-model $inputs >"$model" 2>"$logs/amd-model.err"; then
      say "not run: bench/device-report --amd-model failed: $(head -c 300 "$logs/amd-model.err")"
      : >"$model"
    fi
  else
    say "not run: $inputs"
  fi
  local table="$logs/opencl-rates.txt"
  bench_rows "$json" 2>>"$logs/opencl-bench.err" |
    python3 -c '
import sys

model = {}
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) >= 3:
        model[parts[0]] = parts[1:3]
forms = {"0": ("halves", "search_"), "1": ("interleaved", "il_search_")}
print("%-7s %-11s %-12s %13s %17s %11s %9s" % ("profile", "form", "kernel", "measured MH/s",
                                               "model instr/nonce", "model MH/s", "measured/model"))
measured = 0
best = 0.0
for line in sys.stdin:
    name, error, _, _, rate = (line.rstrip("\n").split("\t") + ["-"] * 5)[:5]
    parts = name.split("/")
    if len(parts) < 3 or parts[2] not in forms:
        continue
    profile = int(parts[1])
    form, prefix = forms[parts[2]]
    kernel = prefix + str(1 << profile)
    if error != "-" or rate == "-":
        print("%-7d %-11s %-12s %s" % (profile + 1, form, kernel,
                                       error if error != "-" else "no rate"))
        continue
    measured += 1
    best = max(best, float(rate))
    per_nonce, modelled = model.get(kernel, ("-", "-"))
    try:
        ratio = "%.2f" % (float(rate) / float(modelled))
    except ValueError:
        ratio = "-"
    print("%-7d %-11s %-12s %13.2f %17s %11s %9s" % (profile + 1, form, kernel, float(rate),
                                                     per_nonce, modelled, ratio))
for kernel in sorted(k for k in model if not k.startswith(("search_", "il_search_"))):
    print("model line not matched to a kernel: %s %s" % (kernel, " ".join(model[kernel])))
open(sys.argv[2], "w").write("%.0f\n" % (best * 1e6))
sys.exit(0 if measured == 6 else 1)
' "$model" "$logs/opencl-best-rate" >"$table" 2>&1 || status=1
  quote "$table"
  say "model: compute units x 64 lanes per clock x clock / instructions per nonce, an upper bound" \
      "(bench/device-report). PASS needs a measured rate for each of the 3 profiles in both" \
      "forms; the model and the ratio are information."
  if [ "$status" -eq 0 ]; then
    finish PASS
  else
    say "opencl_bench's standard error:"
    quote "$logs/opencl-bench.err" 20
    finish FAIL
  fi
}
