// GpuReadings: one card's temperature, power draw and fan speed at one moment, whichever source
// (NVML, the kernel's hwmon files) gave them. A reading the source does not offer stays empty and
// the report leaves it out. A plain value: copied freely, no thread affinity.
#pragma once

#include <optional>

namespace tavo {

struct GpuReadings {
  std::optional<unsigned> celsius;
  std::optional<unsigned> milliwatts;
  std::optional<unsigned> fan_percent;
};

}  // namespace tavo
