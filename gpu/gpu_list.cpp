#include "gpu/gpu_list.h"

#include "gpu/cuda_context.h"
#include "gpu/startup.h"

namespace tavo {

GpuCensus take_gpu_census() {
  GpuCensus census;
  const DeviceCensus cuda = count_devices();
  census.cuda_problem = cuda.problem;
  for (int d = 0; d < cuda.count; ++d) {
    census.gpus.push_back({device_name(d), device_memory(d), device_pci_bus_id(d), "CUDA"});
  }
  return census;
}

std::string gpu_pci_bus_id(int index) {
  if (index < 0) return "";
  if (index < device_count()) return device_pci_bus_id(index);
  return "";
}

std::unique_ptr<DeviceContext> open_gpu(int index) {
  if (index < 0) return nullptr;
  const int cuda_cards = device_count();
  if (index < cuda_cards) return std::make_unique<CudaContext>(index);
  return nullptr;
}

}  // namespace tavo
