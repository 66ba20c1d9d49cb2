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
  census.opencl_problem = cl.problem;
  // Without a CUDA card the run stands or falls with OpenCL: before it starts, one program has
  // to build, or the OpenCL side has nothing to mine on and says why. The first that builds
  // leaves the rest to their own contexts (their failures stop only them), and its cached
  // program spares its context the build.
  if (cuda.count == 0 && !cl.gpus.empty()) {
    std::string first_failure;
    bool builds = false;
    for (std::size_t i = 0; i < cl.gpus.size() && !builds; ++i) {
      const DeviceResult build = opencl::check_program(static_cast<int>(i));
      builds = build.ok();
      if (!builds && first_failure.empty()) first_failure = build.text;
    }
    if (!builds) {
      census.opencl_problem =
          "no OpenCL GPU can mine: the program failed on every one (" + first_failure + ")";
      return census;
    }
  }
  census.gpus.insert(census.gpus.end(), cl.gpus.begin(), cl.gpus.end());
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
