#include "gpu/gpu_list.h"

#include <cstddef>

#include "gpu/cuda_context.h"
#include "gpu/opencl/cl_context.h"
#include "gpu/opencl/cl_devices.h"
#include "gpu/startup.h"

namespace tavo {

GpuCensus take_gpu_census() {
  GpuCensus census;
  const DeviceCensus cuda = count_devices();
  census.cuda_problem = cuda.problem;
  for (int d = 0; d < cuda.count; ++d) {
    census.gpus.push_back({device_name(d), device_memory(d), device_pci_bus_id(d), "CUDA"});
  }
  const opencl::Census& cl = opencl::census();
  census.gpus.insert(census.gpus.end(), cl.gpus.begin(), cl.gpus.end());
  census.opencl_problem = cl.problem;
  return census;
}

std::string gpu_pci_bus_id(int index) {
  if (index < 0) return "";
  const int cuda_cards = device_count();
  if (index < cuda_cards) return device_pci_bus_id(index);
  const std::vector<GpuInfo>& cl = opencl::census().gpus;
  const auto i = static_cast<std::size_t>(index - cuda_cards);
  return i < cl.size() ? cl[i].pci_bus_id : "";
}

std::unique_ptr<DeviceContext> open_gpu(int index) {
  if (index < 0) return nullptr;
  const int cuda_cards = device_count();
  if (index < cuda_cards) return std::make_unique<CudaContext>(index);
  return opencl::open_context(index - cuda_cards);
}

}  // namespace tavo
