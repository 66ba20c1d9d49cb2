// DeviceResult: how every operation of the device layer and the tune ends. A success carries
// nothing; a failure carries its kind, so that callers branch on what happened (a stop, a hung
// card, a build that failed) instead of on texts, and a text that names the failing call for the
// "stopped: " line. Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tavo {

enum class DeviceFault : std::uint8_t {
  kNone,
  kBadRequest,       // the caller broke a rule of the interface; nothing changed
  kInterrupted,      // a wait ended because the miner is stopping: no fault of the card
  kUnsupported,      // the build has no code for this card
  kOutOfMemory,      // an allocation failed
  kLaunchRefused,    // the runtime refused a launch or another call of the host path
  kKernelFault,      // work already queued failed on the card (reported late, sticky)
  kHung,             // work did not complete within the wait limit
  kBuildFailed,      // the device's program did not build
  kLost,             // the card left (a reset, a device-lost error)
  kInexact,          // a kernel's results differ from the CPU's
  kNoExactProfile,   // the tune found no kernel that matches the CPU
};

struct DeviceResult {
  DeviceFault fault = DeviceFault::kNone;
  std::string text;   // empty on success

  bool ok() const { return fault == DeviceFault::kNone; }
  static DeviceResult success() { return {}; }
  static DeviceResult failure(DeviceFault fault, std::string text) {
    return {fault, std::move(text)};
  }
};

}  // namespace tavo
