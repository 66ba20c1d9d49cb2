#include "app/monitor.h"

#include <dlfcn.h>

#include <chrono>

namespace tavo {

namespace {

// dlsym answers with an object pointer; POSIX guarantees that it converts to the function
// pointer type the symbol was defined with.
template <typename Fn>
Fn resolve(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

void NvmlApi::load() {
  void* library = dlopen("libnvidia-ml.so.1", RTLD_NOW);
  if (library == nullptr) return;
  const auto init = resolve<InitFn>(library, "nvmlInit_v2");
  get_handle_ = resolve<HandleByBusIdFn>(library, "nvmlDeviceGetHandleByPciBusId_v2");
  get_temperature_v_ = resolve<TemperatureVFn>(library, "nvmlDeviceGetTemperatureV");
  get_temperature_ = resolve<TemperatureFn>(library, "nvmlDeviceGetTemperature");
  get_power_ = resolve<PowerFn>(library, "nvmlDeviceGetPowerUsage");
  get_fan_ = resolve<FanFn>(library, "nvmlDeviceGetFanSpeed");
  // An unusable library stays loaded but unused: unloading a driver library at an arbitrary
  // moment is riskier than keeping it mapped.
  if (init == nullptr || get_handle_ == nullptr || init() != NVML_SUCCESS) return;
  handle_ = library;
}

nvmlDevice_t NvmlApi::card(const std::string& pci) {
  if (const auto it = cards_.find(pci); it != cards_.end()) return it->second;
  nvmlDevice_t gpu = nullptr;
  // A failed lookup is tried again at the next report: the driver may have been busy.
  if (pci.empty() || get_handle_(pci.c_str(), &gpu) != NVML_SUCCESS || gpu == nullptr) {
    return nullptr;
  }
  cards_.emplace(pci, gpu);
  return gpu;
}

std::optional<unsigned> NvmlApi::temperature(nvmlDevice_t gpu) const {
  if (get_temperature_v_ != nullptr) {
    nvmlTemperature_v1_t request{NVML_TEMPERATURE_V1, NVML_TEMPERATURE_GPU, 0};
    if (get_temperature_v_(gpu, &request) == NVML_SUCCESS && request.temperature >= 0) {
      return static_cast<unsigned>(request.temperature);
    }
  }
  unsigned celsius = 0;
  if (get_temperature_ != nullptr &&
      get_temperature_(gpu, NVML_TEMPERATURE_GPU, &celsius) == NVML_SUCCESS) {
    return celsius;
  }
  return std::nullopt;
}

std::optional<GpuReadings> NvmlApi::read(const std::string& pci) {
  if (!available()) return std::nullopt;
  const nvmlDevice_t gpu = card(pci);
  if (gpu == nullptr) return std::nullopt;
  GpuReadings readings;
  readings.celsius = temperature(gpu);
  unsigned value = 0;
  if (get_power_ != nullptr && get_power_(gpu, &value) == NVML_SUCCESS) readings.milliwatts = value;
  if (get_fan_ != nullptr && get_fan_(gpu, &value) == NVML_SUCCESS) readings.fan_percent = value;
  return readings;
}

GpuReadings GpuMonitor::read(const std::string& pci) {
  if (auto readings = nvml_.read(pci)) return *readings;
  return hwmon_.read(pci, std::chrono::steady_clock::now()).value_or(GpuReadings{});
}

}  // namespace tavo
