// The loader and the census on PoCL (CPU devices admitted): what the census lists and hands to a
// context, what it says without a loader or without admitting CPU devices, and the error texts.
#include "gpu/opencl/cl_devices.h"

#include <gtest/gtest.h>

#include <string>

#include "gpu/opencl/cl_api.h"
#include "gpu/opencl/cl_context.h"

namespace {

using tavo::opencl::census;
using tavo::opencl::census_device;
using tavo::opencl::opencl_library;
using tavo::opencl::internal::load_library;
using tavo::opencl::internal::take_census;

TEST(OpenClCensus, ListsPoclsDeviceWithWhatAContextNeeds) {
  ASSERT_TRUE(opencl_library().loaded()) << opencl_library().problem;
  const auto& result = census();
  ASSERT_EQ(result.gpus.size(), 1u) << result.problem;   // PoCL offers one CPU device
  EXPECT_EQ(result.problem, "");
  const tavo::GpuInfo& info = result.gpus[0];
  EXPECT_EQ(info.backend, "OpenCL");
  EXPECT_FALSE(info.name.empty());
  EXPECT_GT(info.memory, 0u);
  EXPECT_EQ(info.pci_bus_id, "");   // PoCL's CPU device has no PCI address

  const tavo::opencl::ClDevice* device = census_device(0);
  ASSERT_NE(device, nullptr);
  EXPECT_NE(device->platform, nullptr);
  EXPECT_NE(device->device, nullptr);
  EXPECT_FALSE(device->gpu);
  EXPECT_EQ(device->name, info.name);
  EXPECT_FALSE(device->driver_version.empty());
  EXPECT_EQ(device->platform_version.rfind("OpenCL ", 0), 0u) << device->platform_version;
}

TEST(OpenClCensus, IndicesOutsideTheCensusHaveNoDeviceAndNoContext) {
  const int size = static_cast<int>(census().gpus.size());
  for (int index : {-1, size, size + 5}) {
    EXPECT_EQ(census_device(index), nullptr) << index;
    EXPECT_EQ(tavo::opencl::open_context(index), nullptr) << index;
  }
}

TEST(OpenClCensus, WithoutTheLoaderTheProblemQuotesTheDynamicLinker) {
  const auto library = load_library("libtavo-missing-opencl.so.1");
  ASSERT_FALSE(library->loaded());
  EXPECT_EQ(library->api.clGetPlatformIDs, nullptr);
  EXPECT_NE(library->problem.find("OpenCL is not installed"), std::string::npos)
      << library->problem;
  EXPECT_NE(library->problem.find("libtavo-missing-opencl.so.1"), std::string::npos)
      << library->problem;

  const auto record = take_census(*library, true);
  EXPECT_TRUE(record.census.gpus.empty());
  EXPECT_TRUE(record.devices.empty());
  EXPECT_EQ(record.census.problem, library->problem);
}

// The same driver, CPU devices not admitted: nothing is listed and the line says what was passed
// over. (census_gpu_only_test checks the environment's route to the same rule.)
TEST(OpenClCensus, CpuDevicesAreAdmittedOnlyWhenAsked) {
  const auto refused = take_census(opencl_library(), false);
  EXPECT_TRUE(refused.census.gpus.empty());
  EXPECT_EQ(refused.census.problem,
            "no OpenCL GPU device (1 platform; skipped: 1 device that is no GPU (CPU or other))");
  const auto admitted = take_census(opencl_library(), true);
  ASSERT_EQ(admitted.census.gpus.size(), 1u);
  EXPECT_EQ(admitted.devices.size(), 1u);
  EXPECT_EQ(admitted.census.problem, "");
}

TEST(OpenClErrors, NamesAndFailureTexts) {
  struct Case {
    cl_int code;
    const char* name;
  } const cases[] = {
      {CL_SUCCESS, "CL_SUCCESS"},
      {CL_OUT_OF_RESOURCES, "CL_OUT_OF_RESOURCES"},
      {CL_INVALID_WORK_GROUP_SIZE, "CL_INVALID_WORK_GROUP_SIZE"},
      {CL_INVALID_DEVICE_PARTITION_COUNT, "CL_INVALID_DEVICE_PARTITION_COUNT"},
      {-72, "CL_MAX_SIZE_RESTRICTION_EXCEEDED"},
      {CL_PLATFORM_NOT_FOUND_KHR, "CL_PLATFORM_NOT_FOUND_KHR"},
      {-9999, "CL_UNKNOWN_ERROR"},
      {1, "CL_UNKNOWN_ERROR"},
  };
  for (const Case& c : cases) EXPECT_STREQ(tavo::opencl::cl_error_name(c.code), c.name) << c.code;
  EXPECT_EQ(tavo::opencl::cl_failure("clEnqueueNDRangeKernel", CL_INVALID_WORK_GROUP_SIZE),
            "clEnqueueNDRangeKernel: CL_INVALID_WORK_GROUP_SIZE");
  EXPECT_EQ(tavo::opencl::cl_failure("clFinish", -9999), "clFinish: OpenCL error -9999");
}

}  // namespace
