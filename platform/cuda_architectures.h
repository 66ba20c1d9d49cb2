// Which GPUs the device code of this build serves. The cuda flavour embeds native code for each
// architecture of kNativeArchs (compute capability major * 10 + minor) and PTX for kPtxArch.
// Native code runs on its own major version at an equal or higher minor; PTX is compiled by the
// driver for its own or any later compute capability. Any other card fails at its first launch
// with "no kernel image is available for execution on the device", which tells a user nothing
// about why: the miner checks first and names the card's capability and the supported ones.
// Constants and pure functions: any thread.
#pragma once

#include <string>

namespace tavo {

inline constexpr int kNativeArchs[] = {TAVO_NATIVE_ARCHS};
inline constexpr int kPtxArch = TAVO_PTX_ARCH;

// True when the embedded device code runs on a card of compute capability major.minor.
constexpr bool build_serves(int major, int minor) {
  for (const int arch : kNativeArchs) {
    if (arch / 10 == major && arch % 10 <= minor) return true;
  }
  return major * 10 + minor >= kPtxArch;
}

// "compute capability 7.0 is not supported by this build (native code for 7.5, 8.0, ... and
// 12.0; PTX for 12.0 and later)".
std::string unsupported_text(int major, int minor);

}  // namespace tavo
