#include "platform/cuda_architectures.h"

#include <iterator>

namespace tavo {
namespace {

std::string capability(int arch) {
  return std::to_string(arch / 10) + "." + std::to_string(arch % 10);
}

}  // namespace

std::string unsupported_text(int major, int minor) {
  std::string native;
  const std::size_t n = std::size(kNativeArchs);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) native += i + 1 == n ? " and " : ", ";
    native += capability(kNativeArchs[i]);
  }
  return "compute capability " + std::to_string(major) + "." + std::to_string(minor) +
         " is not supported by this build (native code for " + native + "; PTX for " +
         capability(kPtxArch) + " and later)";
}

}  // namespace tavo
