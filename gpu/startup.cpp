#include "gpu/startup.h"

#include "gpu/cuda_api.h"

namespace tavo {
namespace {

// 13000 -> "13.0", 12080 -> "12.8": the runtime's encoding of CUDA versions.
std::string cuda_version_text(int version) {
  return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

// The oldest driver branch a runtime of this major version runs on.
std::string minimum_driver(int runtime_version) {
  switch (runtime_version / 1000) {
    case 13: return "driver 580 or later";
    case 12: return "driver 525 or later";
    default: return "a driver for CUDA " + cuda_version_text(runtime_version) + " or later";
  }
}

std::string problem_text(cudaError_t code, int driver_version, int runtime_version) {
  const std::string name = std::string("(") + cudaGetErrorName(code) + ")";
  switch (code) {
    case cudaErrorInsufficientDriver:
      if (driver_version == 0) {
        return "no NVIDIA driver found " + name + ": install the NVIDIA " +
               minimum_driver(runtime_version);
      }
      return "NVIDIA driver too old " + name + ": it supports CUDA " +
             cuda_version_text(driver_version) + ", this build needs CUDA " +
             cuda_version_text(runtime_version) + "; install " + minimum_driver(runtime_version);
    case cudaErrorSystemDriverMismatch:
      return "NVIDIA driver library and kernel module differ " + name +
             ": reboot after the driver update, or reinstall the driver";
    case cudaErrorCompatNotSupportedOnDevice:
      return "the CUDA forward-compatibility package does not support this GPU " + name +
             ": remove it, or install " + minimum_driver(runtime_version);
    case cudaErrorDevicesUnavailable:
      return "NVIDIA GPU busy " + name +
             ": it is in exclusive-process mode and another program uses it; stop that program "
             "or set the default compute mode (nvidia-smi -c DEFAULT)";
    case cudaSuccess:
    case cudaErrorNoDevice:
      return "no NVIDIA card found (cudaErrorNoDevice)";
    default:
      return "CUDA could not start " + name + ": " + cudaGetErrorString(code);
  }
}

}  // namespace

DeviceCensus count_devices() {
  DeviceCensus census;
  const cudaError_t code = cudaGetDeviceCount(&census.count);
  (void)cudaGetLastError();
  if (code == cudaSuccess && census.count > 0) return census;
  census.count = 0;
  int driver_version = 0;
  int runtime_version = 0;
  if (cudaDriverGetVersion(&driver_version) != cudaSuccess) driver_version = 0;
  if (cudaRuntimeGetVersion(&runtime_version) != cudaSuccess) runtime_version = 0;
  (void)cudaGetLastError();
  census.problem = problem_text(code, driver_version, runtime_version);
  return census;
}

}  // namespace tavo
