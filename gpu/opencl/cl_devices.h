// The OpenCL census: which devices of this machine the OpenCL back end mines on, taken once per
// process. It admits GPUs that are available, have a compiler, are little-endian and speak
// OpenCL 1.2, except NVIDIA's (CUDA serves those); a card that two platforms both list counts
// once, told apart by its PCI address. Cards with an address come first in address order, so the
// numbering does not change between runs; devices without one follow in the loader's order.
// TAVO_OPENCL_ALLOW_CPU=1 in the environment admits CPU devices too (the tests run on PoCL).
// Nothing here writes to stdout or stderr: what went wrong is the census' `problem`.
//
// Threading: census() and census_device() may be called from any thread; the first call takes
// the census, every later one returns the same record, which never changes.
#pragma once

#include <string>
#include <vector>

#include "gpu/gpu_list.h"
#include "gpu/opencl/cl_api.h"

namespace tavo::opencl {

struct Census {
  std::vector<GpuInfo> gpus;   // backend "OpenCL"
  std::string problem;         // one line, why there is no device; empty when there is one
};

// What a context needs of a census entry: the handles and the texts its program is keyed on.
// The handles stay valid for the life of the process (the loader is never closed).
struct ClDevice {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  bool gpu = true;                  // false for a CPU device admitted by TAVO_OPENCL_ALLOW_CPU
  std::string name;                 // as GpuInfo::name: the board's name where the driver says it
  std::string device_name;          // CL_DEVICE_NAME
  std::string driver_version;       // CL_DRIVER_VERSION
  std::string platform_version;     // CL_PLATFORM_VERSION
};

const Census& census();

// The device behind census().gpus[index]; null for an index outside the list.
const ClDevice* census_device(int index);

namespace internal {

struct CensusRecord {
  Census census;
  std::vector<ClDevice> devices;   // devices[i] serves census.gpus[i]
};

// The census through `library`, admitting CPU devices when `allow_cpu`. Reads no environment:
// census() decides `allow_cpu`; tests pass a library that failed to load.
CensusRecord take_census(const ClLibrary& library, bool allow_cpu);

}  // namespace internal

}  // namespace tavo::opencl
