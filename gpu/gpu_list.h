// The GPUs this machine offers the miner, from both back ends, as one list: CUDA cards first (in
// the CUDA runtime's numbering, which follows the PCI bus), then the OpenCL GPUs in PCI address
// order (never the loader's platform order, which may change between runs). `open_gpu` makes the
// device context of a card of that list; nothing above gpu/ sees which back end serves it.
//
// Threading: any thread. The OpenCL side is looked at once per process (the first call), the
// CUDA side at every call, so that the CPU stand-in's test hooks that change its device count
// are seen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/device_context.h"

namespace tavo {

struct GpuInfo {
  std::string name;           // as the driver names the card
  std::uint64_t memory = 0;   // bytes of global memory; 0 when unknown
  std::string pci_bus_id;     // "0000:01:00.0"; empty when the driver does not say
  std::string backend;        // "CUDA" or "OpenCL"
  bool integrated = false;    // shares the host's memory (an iGPU or an APU): mined only on request
};

struct GpuCensus {
  std::vector<GpuInfo> gpus;
  std::string cuda_problem;     // why there is no CUDA card; empty when there is one
  std::string opencl_problem;   // why there is no OpenCL GPU; empty when there is one
};

GpuCensus take_gpu_census();

// The PCI address of card `index` of the list; empty when unknown or past the list.
std::string gpu_pci_bus_id(int index);

// The context of card `index` of the list; null for an index past it.
std::unique_ptr<DeviceContext> open_gpu(int index);

}  // namespace tavo
