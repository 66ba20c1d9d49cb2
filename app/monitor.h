// NvmlApi: GPU temperature, power draw and fan speed from the NVIDIA management library, loaded at
// run time when the host has it. Nothing here ever reports an error: a missing library, entry point,
// failed initialisation or failed reading only leaves the matching readings out. Loaded once and
// used on the main thread only; the library is never unloaded.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/nvml/nvml_api.h"

namespace tavo {

struct GpuReadings {
  std::optional<unsigned> celsius;
  std::optional<unsigned> milliwatts;
  std::optional<unsigned> fan_percent;
};

class NvmlApi {
 public:
  // dlopen("libnvidia-ml.so.1"), resolve the entry points and initialise; silent on failure.
  void load();
  bool available() const { return handle_ != nullptr; }

  // Readings for a CUDA device ordinal. The library numbers cards its own way and ignores
  // CUDA_VISIBLE_DEVICES, so the card is found by the PCI bus id CUDA gives for the ordinal; no
  // readings at all when either lookup fails.
  GpuReadings read(int device);

 private:
  // Each entry point is called through a pointer of its own documented type, never another.
  using InitFn = decltype(&nvmlInit_v2);
  using HandleByBusIdFn = decltype(&nvmlDeviceGetHandleByPciBusId_v2);
  using TemperatureVFn = decltype(&nvmlDeviceGetTemperatureV);
  using TemperatureFn = decltype(&nvmlDeviceGetTemperature);
  using PowerFn = decltype(&nvmlDeviceGetPowerUsage);
  using FanFn = decltype(&nvmlDeviceGetFanSpeed);

  nvmlDevice_t card(int device);
  std::optional<unsigned> temperature(nvmlDevice_t card) const;

  void* handle_ = nullptr;
  // Every entry point but initialisation is optional: each reading needs only its own.
  HandleByBusIdFn get_handle_ = nullptr;
  TemperatureVFn get_temperature_v_ = nullptr;   // since CUDA 13.0; preferred
  TemperatureFn get_temperature_ = nullptr;      // deprecated, may answer "deprecated"
  PowerFn get_power_ = nullptr;
  FanFn get_fan_ = nullptr;                      // passively cooled cards have no fan reading
  std::map<int, nvmlDevice_t> cards_;            // handles found so far, by ordinal
};

}  // namespace tavo
