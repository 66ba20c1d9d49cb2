# gpu-check section "NVML readings vs nvidia-smi" (NVIDIA): the miner's temperature and power
# per card next to the nvidia-smi samples the mining run took, matched through the PCI bus id.
# shellcheck shell=bash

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
