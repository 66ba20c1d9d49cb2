// The CPU stand-in reads its device count (TAVO_CPU_DEVICES), fault plan (TAVO_CPU_FAULTS) and
// compute capability (TAVO_CPU_CC) from the environment on first use, as a driver reads its own
// settings. This file is built once per entry, each run with that one entry set
// (TAVO_ENV_DEVICES / TAVO_ENV_FAULTS / TAVO_ENV_CAPABILITY say which).
#include <gtest/gtest.h>

#include <vector>

#include "gpu/cuda_api.h"
#include "gpu/cuda_context.h"
#include "gpu/dispatch.h"
#include "gpu/profiles.h"

namespace {

#if defined(TAVO_ENV_DEVICES)
TEST(StandInEnvironment, DeviceCountComesFromTheEnvironment) {   // TAVO_CPU_DEVICES=3
  EXPECT_EQ(tavo::device_count(), 3);
  EXPECT_GT(tavo::device_memory(2), 0u);
  EXPECT_EQ(tavo::device_memory(3), 0u);
}
#endif

#if defined(TAVO_ENV_FAULTS)
TEST(StandInEnvironment, FaultPlanComesFromTheEnvironment) {   // TAVO_CPU_FAULTS=props@0
  EXPECT_EQ(tavo::device_count(), 1);
  EXPECT_EQ(tavo::device_name(0), "?");
  EXPECT_EQ(tavo::device_memory(0), 0u);
}
#endif

#if defined(TAVO_ENV_CAPABILITY)
// TAVO_CPU_CC=7.0: a Volta card, which no image of the build serves.
TEST(StandInEnvironment, ACardTheBuildDoesNotServeIsNamedBeforeAnyLaunch) {
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.major, 7);
  EXPECT_EQ(prop.minor, 0);

  // Left to the runtime, the first launch fails as on such a card: no kernel image.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  DJob job{};
  std::vector<std::uint64_t> lanes(tavo::granularity(0));
  tavo::dispatch_check(3, tavo::Rot::kFunnel, job, nullptr, lanes.data(),
                       static_cast<std::uint32_t>(lanes.size()), nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoKernelImageForDevice);

  // The device context names the capability and what the build serves instead.
  tavo::CudaContext context(0);
  const tavo::DeviceResult checked =
      context.check({0, 0}, job, static_cast<std::uint32_t>(lanes.size()), lanes.data());
  EXPECT_EQ(checked.fault, tavo::DeviceFault::kUnsupported);
  EXPECT_EQ(checked.text,
            "compute capability 7.0 is not supported by this build (native code for 7.5, 8.0, "
            "8.6, 8.9, 9.0, 10.0 and 12.0; PTX for 12.0 and later)");
}
#endif

}  // namespace
