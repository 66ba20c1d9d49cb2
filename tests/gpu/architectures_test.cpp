// Which cards the build's device code serves: native code within its own major version at an
// equal or higher minor, PTX of 12.0 for 12.0 and every later capability.
#include "platform/cuda_architectures.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

TEST(Architectures, NativeCodeServesItsMajorVersionAndPtxEveryLaterCard) {
  struct Case {
    int major, minor;
    bool served;
  };
  const Case cases[] = {
      {6, 1, false},   // Pascal: dropped by CUDA 13
      {7, 0, false},   // Volta: sm_75 code does not run on a lower minor
      {7, 5, true},  {8, 0, true},  {8, 6, true},  {8, 7, true},   // Orin runs sm_86 code
      {8, 9, true},  {9, 0, true},  {10, 0, true}, {10, 3, true},  // B300 runs sm_100 code
      {11, 0, false},  // Thor: no native image, and the PTX is for a later capability
      {12, 0, true}, {12, 1, true}, {13, 0, true},                 // 13.0 through the PTX
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_serves(c.major, c.minor), c.served) << c.major << "." << c.minor;
  }
}

TEST(Architectures, TheRefusalNamesTheCardAndEverySupportedCapability) {
  EXPECT_EQ(unsupported_text(11, 0),
            "compute capability 11.0 is not supported by this build (native code for 7.5, 8.0, "
            "8.6, 8.9, 9.0, 10.0 and 12.0; PTX for 12.0 and later)");
}

}  // namespace
}  // namespace tavo
