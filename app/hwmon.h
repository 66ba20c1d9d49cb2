// HwmonReader: temperature, power draw and fan speed of a card from the kernel's hwmon files
// (<root>/bus/pci/devices/<pci>/hwmon/hwmonN/), for the cards NVML does not know: amdgpu offers
// temperature, power and fan; Intel's i915/xe offer what they have, power only as an energy
// counter, which this reader turns into watts between two reports. Nothing here reports an error:
// a missing, unreadable or nonsensical file leaves its reading out.
//
// Threading: main thread only. The reader keeps each card's last energy sample between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/readings.h"

namespace tavo {

class HwmonReader {
 public:
  // `sysfs_root` is where sysfs is mounted; tests point it at a folder of their own.
  explicit HwmonReader(std::string sysfs_root = "/sys") : root_(std::move(sysfs_root)) {}

  // The readings of the card at PCI address `pci` ("0000:03:00.0", any letter case), taken at
  // `now`, which times the energy counter. Nullopt when the address is malformed or the card has
  // no hwmon folder holding any reading file; otherwise whichever readings its files give.
  std::optional<GpuReadings> read(const std::string& pci,
                                  std::chrono::steady_clock::time_point now);

 private:
  struct EnergySample {
    std::uint64_t microjoules = 0;
    std::chrono::steady_clock::time_point at;
  };

  // The power over the time since this card's last energy sample, which `microjoules` replaces;
  // nullopt at the first sample and when the counter went backwards (a wrap or a reset).
  std::optional<unsigned> power_from_energy(const std::string& pci,
                                            std::optional<std::uint64_t> microjoules,
                                            std::chrono::steady_clock::time_point now);

  // Fixed after construction.
  const std::string root_;
  // Owned by the main thread: the last energy counter value of each card, by lowercase address.
  std::map<std::string, EnergySample> energy_;
};

}  // namespace tavo
