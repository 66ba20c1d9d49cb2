# gpu-check section "AMD/Intel readings vs rocm-smi/sensors": the miner's temperature, power and
# fan per AMD or Intel card (which it reads from the kernel's hwmon files) next to the samples the
# mining run took of rocm-smi (AMD) or, without it, of lm-sensors' `sensors -j` (amdgpu, and
# i915/xe for Intel, whose power is the energy counter's rise between two samples), matched
# through the PCI address. A card whose tool is not installed is not compared.
# shellcheck shell=bash

section_opencl_readings() {
  begin "AMD/Intel readings vs rocm-smi/sensors"
  say "each gpuN line of the miner's console next to the vendor tool's sample nearest in time"
  local out="$logs/opencl-readings.txt" status=0 tools=()
  command -v rocm-smi >/dev/null 2>&1 && tools+=(rocm-smi)
  command -v sensors >/dev/null 2>&1 && tools+=(sensors)
  if [ ${#tools[@]} -eq 0 ]; then
    say "not run: neither rocm-smi (ROCm) nor sensors (lm-sensors) is installed"
    finish "NOT CHECKED (no rocm-smi or sensors)"
    return
  fi
  say "tools: ${tools[*]}"
  python3 - "$logs/miner-console.txt" "$logs/opencl-gpus.tsv" "$cards" "$logs/rocm-smi.txt" \
    "$logs/sensors.txt" "${tools[*]}" >"$out" 2>&1 <<'EOF' || status=$?
import json, re, sys, time

console, table, cuda_cards, rocm_file, sensors_file, tools = sys.argv[1:7]
tools = tools.split()

def samples(path):
    """(seconds of the day, epoch, parsed JSON) per line of a sampler's file."""
    found = []
    for line in open(path, encoding="utf-8", errors="replace"):
        epoch, _, text = line.partition(" ")
        start = text.find("{")
        try:
            data = json.JSONDecoder().raw_decode(text[start:])[0] if start >= 0 else None
        except ValueError:
            data = None
        if isinstance(data, dict) and epoch.isdigit():
            t = time.localtime(int(epoch))
            found.append((t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec, int(epoch), data))
    return found

def number(value):
    """The number at the start of a reading ("45.0", 45.0, "7.2 W"); None for None or "N/A"."""
    match = re.match(r"\s*(-?[0-9.]+)", "" if value is None else str(value))
    try:
        return float(match.group(1)) if match else None
    except ValueError:
        return None

def rocm_reading(data, pci):
    """(celsius, watts, fan %) of the card at `pci` in one rocm-smi --json sample, or None."""
    for card in data.values():
        if not isinstance(card, dict):
            continue
        keys = {k.lower(): v for k, v in card.items()}
        if keys.get("pci bus", "").strip().lower() != pci:
            continue
        def first(pattern):
            return next((number(v) for k, v in keys.items() if re.search(pattern, k)), None)
        return (first(r"^temperature \(sensor edge\)"),
                first(r"^(average|current socket) graphics package power \(w\)"),
                first(r"^fan speed \(%\)"))
    return None

def sensors_reading(data, pci):
    """(celsius, watts, None, joules) of the card at `pci` in one `sensors -j` sample, or None.
    lm-sensors names a PCI chip by bus, device and function: 03:00.0 is "amdgpu-pci-0300"."""
    bus, device, function = int(pci[5:7], 16), int(pci[8:10], 16), int(pci[11], 16)
    suffix = "-pci-%04x" % (bus << 8 | device << 3 | function)
    chip = next((v for k, v in data.items()
                 if k.endswith(suffix) and k.split("-")[0] in ("amdgpu", "i915", "xe")), None)
    if not isinstance(chip, dict):
        return None
    values = {}
    for feature in chip.values():
        if isinstance(feature, dict):
            for k, v in feature.items():
                values.setdefault(k, v)
    return (values.get("temp1_input"), values.get("power1_average", values.get("power1_input")),
            None, values.get("energy1_input"))

def gap(a, b):
    """Seconds between two times of the day, across midnight too."""
    d = abs(a - b)
    return min(d, 86400 - d)

def per_card(sample_list, pci, read):
    """(seconds of the day, celsius, watts, fan %) per sample of one card. Without a power
    reading, the power is the energy counter's rise since the sample before (none after a reset)."""
    found, before = [], None
    for day, epoch, data in sample_list:
        r = read(data, pci)
        if r is None:
            continue
        celsius, watts, fan, joules = (number(x) for x in (tuple(r) + (None,))[:4])
        if watts is None and joules is not None:
            if before is not None and joules >= before[1] and epoch > before[0]:
                watts = (joules - before[1]) / (epoch - before[0])
            before = (epoch, joules)
        found.append((day, celsius, watts, fan))
    return found

cards = [line.rstrip("\n").split("\t") for line in open(table) if line.strip()]
text = open(console, encoding="utf-8", errors="replace").read().splitlines()
# The console names each card's back end and PCI address at the start; without that, the
# OpenCL GPUs follow the CUDA cards in the probe's order.
index = {}
for line in text:
    m = re.search(r"\] gpu(\d+) .*\(OpenCL ([0-9a-fA-F]{4}:[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\.[0-7])\)",
                  line)
    if m:
        index[m.group(2).lower()] = int(m.group(1))
cuda = int(cuda_cards) if cuda_cards.isdigit() else 0
rocm = samples(rocm_file) if "rocm-smi" in tools else []
sensors = samples(sensors_file) if "sensors" in tools else []
pattern = re.compile(r"^\[(\d\d):(\d\d):(\d\d)\] gpu(\d+) +[0-9.]+ [kMG]?H/s"
                     r"(?:  (\d+)\u00b0C)?(?:  (\d+) W)?(?:  fan (\d+)%)?")
compared_any, ok = False, True
for k, (pci, vendor, name, board, _units, _mhz, integrated) in enumerate(cards):
    gpu = index.get(pci, cuda + k)
    label = "gpu%d (%s, PCI %s)" % (gpu, name if board == "-" else board, pci)
    if pci == "-":
        print("%s: not compared: the driver gives no PCI address" % label)
        continue
    if vendor == "AMD" and "rocm-smi" in tools:
        tool, reference = "rocm-smi", per_card(rocm, pci, rocm_reading)
    elif "sensors" in tools:
        tool, reference = "sensors", per_card(sensors, pci, sensors_reading)
    else:
        print("%s: not compared: no tool for %s cards here" % (label, vendor))
        continue
    if not reference:
        print("%s: not compared: %s showed no reading of this card" % (label, tool))
        continue
    lines = [m for m in map(pattern.match, text) if m and int(m.group(4)) == gpu]
    if not lines:
        if integrated == "yes":
            print("%s: not compared: not mined (integrated GPUs only when -d names them)" % label)
            continue
        print("%s: no rate line in the console: the miner did not mine it" % label)
        ok = False
        continue
    compared = bad = 0
    for m in lines:
        when = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3))
        sample = min(reference, key=lambda s: gap(s[0], when))
        if gap(sample[0], when) > 4:
            continue
        shown = [int(g) if g else None for g in m.group(5, 6, 7)]
        problems = []
        # Whole degrees and watts on the console, cut off; readings taken moments apart.
        if sample[1] is not None and (shown[0] is None or abs(shown[0] - sample[1]) > 3):
            problems.append("temperature %s vs %.0f \u00b0C" % (shown[0], sample[1]))
        if sample[2] is not None and (shown[1] is None or
                                      abs(shown[1] + 0.5 - sample[2]) > 0.15 * sample[2] + 1):
            problems.append("power %s vs %.1f W" % (shown[1], sample[2]))
        if sample[3] is not None and (shown[2] is None or abs(shown[2] - sample[3]) > 5):
            problems.append("fan %s vs %.0f %%" % (shown[2], sample[3]))
        compared += 1
        if problems:
            bad += 1
            print("mismatch %s: %s" % (m.string.strip(), "; ".join(problems)))
    print("%s: %d lines compared with %s, %d mismatches" % (label, compared, tool, bad))
    compared_any = True
    # An odd swing between two moments is allowed, a pattern is not.
    ok = ok and compared > 0 and bad * 5 <= compared
sys.exit(1 if not ok else 0 if compared_any else 3)
EOF
  quote "$out"
  say "tolerance: 3 °C, 15 % of the tool's power (+1 W for the console's whole watts), 5 points of" \
      "fan; PASS needs every card the tools show compared and at most one line in five off."
  case "$status" in
    0) finish PASS ;;
    3) finish "NOT CHECKED (the tools showed none of the cards)" ;;
    *) finish FAIL ;;
  esac
}
