// Loads the hardware monitor exactly as the program does (NVML through the library search path,
// hwmon files under the sysfs root given as the first argument, "/sys" without one) and prints
// what it reads for every CUDA device, found by its PCI address as the report finds it, one line
// each: "gpu<ordinal> <PCI bus id> <celsius|-> <mW|-> <fan|->".
#include <cstdio>

#include "app/monitor.h"
#include "gpu/cuda_context.h"
#include "gpu/gpu_list.h"

int main(int argc, char** argv) {
  tavo::GpuMonitor monitor(argc > 1 ? argv[1] : "/sys");
  monitor.load();
  std::printf("available %d\n", monitor.nvml_available() ? 1 : 0);
  for (int device = 0; device < tavo::device_count(); ++device) {
    const std::string pci = tavo::gpu_pci_bus_id(device);
    const tavo::GpuReadings r = monitor.read(pci);
    auto show = [](const std::optional<unsigned>& v) {
      if (v) std::printf(" %u", *v); else std::printf(" -");
    };
    std::printf("gpu%d %s", device, pci.c_str());
    show(r.celsius);
    show(r.milliwatts);
    show(r.fan_percent);
    std::printf("\n");
  }
  return 0;
}
