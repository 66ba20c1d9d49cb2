// Loads the hardware monitor exactly as the program does (through the library search path) and
// prints what it reads for every CUDA device, one line each:
// "gpu<ordinal> <PCI bus id> <celsius|-> <mW|-> <fan|->".
#include <cstdio>

#include "app/monitor.h"
#include "gpu/cuda_context.h"

int main() {
  tavo::NvmlApi monitor;
  monitor.load();
  std::printf("available %d\n", monitor.available() ? 1 : 0);
  for (int device = 0; device < tavo::device_count(); ++device) {
    const tavo::GpuReadings r = monitor.read(device);
    auto show = [](const std::optional<unsigned>& v) {
      if (v) std::printf(" %u", *v); else std::printf(" -");
    };
    std::printf("gpu%d %s", device, tavo::device_pci_bus_id(device).c_str());
    show(r.celsius);
    show(r.milliwatts);
    show(r.fan_percent);
    std::printf("\n");
  }
  return 0;
}
