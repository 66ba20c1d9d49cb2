// The census as the environment sets it up, one setting per program (the census is taken once
// per process): TAVO_OPENCL_NO_DRIVER, an empty vendors folder; TAVO_OPENCL_GPU_ONLY, PoCL
// without TAVO_OPENCL_ALLOW_CPU (tests/opencl/opencl_env.h).
#include <gtest/gtest.h>

#include "gpu/opencl/cl_context.h"
#include "gpu/opencl/cl_devices.h"

namespace {

using tavo::opencl::census;

#if defined(TAVO_OPENCL_NO_DRIVER)
TEST(OpenClCensusEnvironment, AnEmptyVendorsFolderMeansNoDriver) {
  ASSERT_TRUE(tavo::opencl::opencl_library().loaded()) << tavo::opencl::opencl_library().problem;
  EXPECT_TRUE(census().gpus.empty());
  EXPECT_EQ(census().problem,
            "no OpenCL driver is registered (clGetPlatformIDs: CL_PLATFORM_NOT_FOUND_KHR)");
  EXPECT_EQ(tavo::opencl::open_context(0), nullptr);
}
#endif

#if defined(TAVO_OPENCL_GPU_ONLY)
TEST(OpenClCensusEnvironment, CpuDevicesAreRefusedUnlessTheEnvironmentAdmitsThem) {
  EXPECT_TRUE(census().gpus.empty());
  EXPECT_EQ(census().problem,
            "no OpenCL GPU device (1 platform; skipped: 1 device that is no GPU (CPU or other))");
  EXPECT_EQ(tavo::opencl::census_device(0), nullptr);
  EXPECT_EQ(tavo::opencl::open_context(0), nullptr);
}
#endif

}  // namespace
