// GpuMonitor: GPU temperature, power draw and fan speed for the report, asked by the card's PCI
// address, whichever vendor made it. NVML answers for the cards it knows (NVIDIA's); the kernel's
// hwmon files answer for the others (AMD, Intel). NvmlApi is the first source: the NVIDIA
// management library, loaded at run time when the host has it. Nothing here ever reports an
// error: a missing library, entry point, file, failed initialisation or failed reading only
// leaves the matching readings out.
//
// Threading: loaded once and used on the main thread only; the library is never unloaded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/hwmon.h"
#include "app/readings.h"
#include "platform/nvml/nvml_api.h"

namespace tavo {

class NvmlApi {
 public:
  // dlopen("libnvidia-ml.so.1"), resolve the entry points and initialise; silent on failure.
  void load();
  bool available() const { return handle_ != nullptr; }

  // Readings for the card at PCI address `pci`. The library numbers cards its own way and
  // ignores CUDA_VISIBLE_DEVICES, so the address is what finds the card. Nullopt when the library
  // does not know the card (not loaded, or no handle for the address); otherwise the readings it
  // gives, each left out when its call fails.
  std::optional<GpuReadings> read(const std::string& pci);

 private:
  // Each entry point is called through a pointer of its own documented type, never another.
  using InitFn = decltype(&nvmlInit_v2);
  using HandleByBusIdFn = decltype(&nvmlDeviceGetHandleByPciBusId_v2);
  using TemperatureVFn = decltype(&nvmlDeviceGetTemperatureV);
  using TemperatureFn = decltype(&nvmlDeviceGetTemperature);
  using PowerFn = decltype(&nvmlDeviceGetPowerUsage);
  using FanFn = decltype(&nvmlDeviceGetFanSpeed);

  nvmlDevice_t card(const std::string& pci);
  std::optional<unsigned> temperature(nvmlDevice_t card) const;

  void* handle_ = nullptr;
  // Every entry point but initialisation is optional: each reading needs only its own.
  HandleByBusIdFn get_handle_ = nullptr;
  TemperatureVFn get_temperature_v_ = nullptr;   // since CUDA 13.0; preferred
  TemperatureFn get_temperature_ = nullptr;      // deprecated, may answer "deprecated"
  PowerFn get_power_ = nullptr;
  FanFn get_fan_ = nullptr;                      // passively cooled cards have no fan reading
  std::map<std::string, nvmlDevice_t> cards_;    // handles found so far, by PCI address
};

class GpuMonitor {
 public:
  // `sysfs_root` is where the hwmon files are looked for; tests point it at a folder of their own.
  explicit GpuMonitor(std::string sysfs_root = "/sys") : hwmon_(std::move(sysfs_root)) {}

  // Loads NVML; silent whatever happens. Without it every card is read from hwmon.
  void load() { nvml_.load(); }
  bool nvml_available() const { return nvml_.available(); }

  // The readings of the card at PCI address `pci`: NVML's when it knows the card, else hwmon's;
  // all empty when neither source has the card or the address is empty.
  GpuReadings read(const std::string& pci);

 private:
  NvmlApi nvml_;
  HwmonReader hwmon_;
};

}  // namespace tavo
