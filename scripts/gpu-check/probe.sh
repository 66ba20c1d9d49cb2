# gpu-check's probes: "NVIDIA GPU present" (an NVIDIA driver is loaded and nvidia-smi lists a
# card) and "AMD/Intel GPU present" (clinfo lists an OpenCL GPU that is not NVIDIA's). Each kind's
# GPU sections run only when its probe passed; with neither, the check stops there.
# shellcheck shell=bash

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

# The OpenCL GPUs of `clinfo --raw` (standard input) the miner's census would take, one
# tab-separated line each: PCI address, vendor, device name, board name, compute units, MHz,
# integrated (yes or no); "-" for what clinfo does not say. Left out: CPU and other non-GPU
# devices (PoCL's), NVIDIA's (CUDA serves those) and a second listing of a card already seen on
# another platform. In the census' order: cards with a PCI address by address, then the others
# as listed.
opencl_gpu_table() {
  python3 -c '
import re, sys

devices = []   # one dict of properties per device; a device is a run of lines with one key
key = None
for line in sys.stdin:
    m = re.match(r"\[([^]]*/[0-9]+)\]\s+(CL_\w+)\s*(.*)$", line)
    if not m:
        continue
    if m.group(1) != key:
        key = m.group(1)
        devices.append({})
    devices[-1][m.group(2)] = m.group(3).strip()

def pci(d):
    for prop in ("CL_DEVICE_PCI_BUS_INFO_KHR", "CL_DEVICE_TOPOLOGY_AMD"):
        m = re.search(r"(?:([0-9a-fA-F]{4}):)?([0-9a-fA-F]{2}):([0-9a-fA-F]{2})\.([0-7])",
                      d.get(prop, ""))
        if m:
            return ("%s:%s:%s.%s" % (m.group(1) or "0000", m.group(2), m.group(3),
                                      m.group(4))).lower()
    return ""

vendors = {"0x1002": "AMD", "0x8086": "Intel"}
seen, rows = set(), []
for d in devices:
    vendor_id = d.get("CL_DEVICE_VENDOR_ID", "").lower()
    if "CL_DEVICE_TYPE_GPU" not in d.get("CL_DEVICE_TYPE", "") or vendor_id == "0x10de":
        continue
    address = pci(d)
    if address and address in seen:
        continue
    seen.add(address)
    rows.append((address, vendors.get(vendor_id, "vendor " + vendor_id),
                 d.get("CL_DEVICE_NAME", ""), d.get("CL_DEVICE_BOARD_NAME_AMD", ""),
                 d.get("CL_DEVICE_MAX_COMPUTE_UNITS", ""),
                 d.get("CL_DEVICE_MAX_CLOCK_FREQUENCY", ""),
                 "yes" if d.get("CL_DEVICE_HOST_UNIFIED_MEMORY") == "CL_TRUE" else "no"))
rows.sort(key=lambda r: (r[0] == "", r[0]))
for r in rows:
    print("\t".join(" ".join(x.split()) or "-" for x in r))
'
}

section_opencl_probe() {
  begin "AMD/Intel GPU present"
  local raw="$logs/clinfo.txt" table="$logs/opencl-gpus.tsv" reason=""
  : >"$table"
  if ! command -v clinfo >/dev/null 2>&1; then
    reason="clinfo is not installed (Debian: apt-get install clinfo)"
  elif ! timeout 60 clinfo --raw >"$raw" 2>&1; then
    reason="clinfo --raw failed: $(head -c 300 "$raw" | tr '\n' ' ')"
  elif ! opencl_gpu_table <"$raw" >"$table" 2>>"$logs/probe.log"; then
    reason="clinfo's output could not be read (logs: probe.log, clinfo.txt)"
  elif [ ! -s "$table" ]; then
    reason="clinfo lists no OpenCL GPU other than NVIDIA's"
    reason+=" (CPU devices such as PoCL's do not count)"
  fi
  say "checked: clinfo --raw lists an OpenCL GPU that is not NVIDIA's (CUDA serves those)"
  if [ -n "$reason" ]; then
    say "no AMD or Intel GPU: $reason"
    finish "ABSENT"
    opencl_reason="$reason"
    return 1
  fi
  say "in the miner's order, after any CUDA cards (integrated ones mined only when -d names them):"
  local pci vendor name board units mhz integrated
  while IFS=$'\t' read -r pci vendor name board units mhz integrated; do
    [ "$board" = - ] && board="$name"
    [ "$integrated" = yes ] && board+=" (integrated)"
    say "  $board: $vendor $name, $units compute units, $mhz MHz, PCI $pci"
  done <"$table"
  finish PASS
}
