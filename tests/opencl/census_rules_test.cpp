// The census rules on machines PoCL cannot stand for, through a scripted runtime: cards listed by
// two platforms, NVIDIA's devices, devices that fail a rule, CPU devices, the order by PCI
// address and its text, and the problem line when nothing is left or a call fails.
#include "gpu/opencl/cl_devices.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/opencl/fake_opencl.h"

namespace {

using tavo::opencl::internal::take_census;
using tavo::test::FakeDevice;
using tavo::test::FakeFailure;
using tavo::test::FakeOpenCl;
using tavo::test::FakePlatform;
using tavo::test::FakeScript;
using tavo::test::PciAddress;

constexpr cl_uint kNvidia = 0x10de;
constexpr cl_uint kIntel = 0x8086;

PciAddress pci(unsigned bus, unsigned device = 0, unsigned function = 0, unsigned domain = 0) {
  return PciAddress{domain, bus, device, function};
}

// A GPU that passes every rule; the helpers below each break one rule or add an address.
FakeDevice gpu_without_address(std::string name) {
  FakeDevice device;
  device.name = std::move(name);
  return device;
}

FakeDevice gpu(std::string name, PciAddress address) {
  FakeDevice device = gpu_without_address(std::move(name));
  device.pci_bus_info = address;
  return device;
}

// An AMD device that gives its address only through CL_DEVICE_TOPOLOGY_AMD.
FakeDevice amd_gpu(std::string name, PciAddress address, std::string board = "") {
  FakeDevice device = gpu_without_address(std::move(name));
  device.amd_topology = address;
  device.board_name = std::move(board);
  return device;
}

FakeDevice of_type(std::string name, cl_device_type type) {
  FakeDevice device = gpu_without_address(std::move(name));
  device.type = type;
  return device;
}

FakeDevice of_vendor(std::string name, cl_uint vendor_id) {
  FakeDevice device = gpu_without_address(std::move(name));
  device.vendor_id = vendor_id;
  return device;
}

FakeDevice with_c_version(std::string name, std::string c_version) {
  FakeDevice device = gpu_without_address(std::move(name));
  device.c_version = std::move(c_version);
  return device;
}

// A device with one of its yes-or-no properties false.
FakeDevice lacking(std::string name, bool FakeDevice::*property) {
  FakeDevice device = gpu_without_address(std::move(name));
  device.*property = false;
  return device;
}

FakePlatform platform(std::vector<FakeDevice> devices,
                      std::string version = "OpenCL 2.1 AMD-APP (3614.0)") {
  FakePlatform result;
  result.version = std::move(version);
  result.devices = std::move(devices);
  return result;
}

struct Listed {
  std::string name;
  std::string pci_bus_id;

  bool operator==(const Listed&) const = default;
};

void PrintTo(const Listed& listed, std::ostream* out) {
  *out << "{" << listed.name << ", \"" << listed.pci_bus_id << "\"}";
}

struct CensusCase {
  const char* label;
  std::vector<FakePlatform> platforms;
  std::vector<Listed> listed;   // in census order
  std::string problem;          // empty when a device is listed
  bool allow_cpu = false;
  std::vector<FakeFailure> failures;
};

const CensusCase kCases[] = {
    // ---- one entry per card, in address order --------------------------------------------------
    {"SameCardOnTwoPlatformsCountsOnceForTheFirstPlatform",
     {platform({gpu("rocm 6800", pci(3))}),
      platform({gpu("opencl-legacy 6800", pci(3)), gpu("opencl-legacy 7600", pci(4))})},
     {{"rocm 6800", "0000:03:00.0"}, {"opencl-legacy 7600", "0000:04:00.0"}},
     "", false, {}},
    {"KhrAddressAndAmdTopologyNameTheSameCard",
     {platform({amd_gpu("topology card", pci(0x0a))}), platform({gpu("khr card", pci(0x0a))})},
     {{"topology card", "0000:0a:00.0"}},
     "", false, {}},
    {"SameBusOtherFunctionIsAnotherCard",
     {platform({gpu("first", pci(5)), gpu("second", pci(5, 0, 1))})},
     {{"first", "0000:05:00.0"}, {"second", "0000:05:00.1"}},
     "", false, {}},
    {"AddressedCardsComeFirstInAddressOrderTheRestInLoaderOrder",
     {platform({gpu("bus 0a", pci(0x0a)), gpu_without_address("loose 1")}),
      platform({gpu_without_address("loose 2"), gpu("bus 03", pci(3))}),
      platform({gpu("domain 1", pci(1, 0, 0, 1)), gpu("bus 10", pci(0x10))})},
     {{"bus 03", "0000:03:00.0"},
      {"bus 0a", "0000:0a:00.0"},
      {"bus 10", "0000:10:00.0"},
      {"domain 1", "0001:01:00.0"},
      {"loose 1", ""},
      {"loose 2", ""}},
     "", false, {}},
    {"DevicesWithoutAnAddressAreNeverMerged",
     {platform({gpu_without_address("Intel Arc A770")}),
      platform({gpu_without_address("Intel Arc A770")})},
     {{"Intel Arc A770", ""}, {"Intel Arc A770", ""}},
     "", false, {}},
    {"AddressTextIsDomainBusDeviceFunctionInHex",
     {platform({gpu("khr", pci(0xa1, 0x1f, 7, 0x1c)), amd_gpu("topology", pci(0x83, 0x1b, 1))})},
     {{"topology", "0000:83:1b.1"}, {"khr", "001c:a1:1f.7"}},
     "", false, {}},
    {"AmdBoardNameIsTheNameWhereTheDriverGivesOne",
     {platform({amd_gpu("gfx1030", pci(1), "AMD Radeon RX 6800 XT"), amd_gpu("gfx1100", pci(2))})},
     {{"AMD Radeon RX 6800 XT", "0000:01:00.0"}, {"gfx1100", "0000:02:00.0"}},
     "", false, {}},

    // ---- the rules ---------------------------------------------------------------------------
    {"NvidiaIsLeftToCuda",
     {platform({of_vendor("RTX 4090", kNvidia)}), platform({gpu("Radeon", pci(2))})},
     {{"Radeon", "0000:02:00.0"}},
     "", false, {}},
    {"OnlyNvidia",
     {platform({of_vendor("RTX 4090", kNvidia)})},
     {},
     "no OpenCL GPU device (1 platform; skipped: 1 NVIDIA (CUDA serves it))", false, {}},
    {"EveryRuleCountsWhatItPassedOver",
     {platform({of_type("cpu", CL_DEVICE_TYPE_CPU), of_vendor("nvidia", kNvidia),
                lacking("busy", &FakeDevice::available),
                lacking("no compiler", &FakeDevice::compiler),
                lacking("big-endian", &FakeDevice::little_endian),
                with_c_version("C 1.1", "OpenCL C 1.1")},
               "OpenCL 3.0"),
      platform({gpu_without_address("old platform")}, "OpenCL 1.1 AMD-APP")},
     {},
     "no OpenCL GPU device (2 platforms; skipped: 1 device that is no GPU (CPU or other), "
     "1 NVIDIA (CUDA serves it), 1 not available, 1 without a compiler, 1 big-endian, "
     "2 older than OpenCL 1.2)",
     false, {}},
    {"OpenCl12IsEnough",
     {platform({with_c_version("uhd", "OpenCL C 1.2 "), of_vendor("intel", kIntel)},
               "OpenCL 1.2 Intel")},
     {{"uhd", ""}, {"intel", ""}},
     "", false, {}},
    {"UnreadableVersionCountsAsTooOld",
     {platform({with_c_version("no version", "")})},
     {},
     "no OpenCL GPU device (1 platform; skipped: 1 older than OpenCL 1.2)", false, {}},
    {"CpuDevicesAreSkippedUnlessAllowed",
     {platform({of_type("pthread-cpu", CL_DEVICE_TYPE_CPU),
                of_type("fpga", CL_DEVICE_TYPE_ACCELERATOR)})},
     {},
     "no OpenCL GPU device (1 platform; skipped: 2 devices that are no GPU (CPU or other))",
     false, {}},
    {"CpuDevicesAreAdmittedWhenAllowed",
     {platform({of_type("pthread-cpu", CL_DEVICE_TYPE_CPU),
                of_type("fpga", CL_DEVICE_TYPE_ACCELERATOR),
                of_type("default gpu", CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT)})},
     {{"pthread-cpu", ""}, {"default gpu", ""}},
     "", true, {}},

    // ---- nothing left ----------------------------------------------------------------------
    {"NoDriverRegistered",
     {},
     {},
     "no OpenCL driver is registered (clGetPlatformIDs: CL_PLATFORM_NOT_FOUND_KHR)", false, {}},
    {"PlatformsWithoutDevices",
     {platform({}), platform({})},
     {},
     "no OpenCL GPU device (2 platforms)", false, {}},

    // ---- failing calls: named with their error when nothing is left --------------------------
    {"PlatformCountFails",
     {platform({gpu("card", pci(1))})},
     {},
     "the OpenCL driver failed: clGetPlatformIDs: CL_OUT_OF_HOST_MEMORY",
     false, {{"clGetPlatformIDs", CL_OUT_OF_HOST_MEMORY, 1}}},
    {"PlatformListFails",
     {platform({gpu("card", pci(1))})},
     {},
     "the OpenCL driver failed: clGetPlatformIDs: CL_OUT_OF_HOST_MEMORY",
     false, {{"clGetPlatformIDs", CL_OUT_OF_HOST_MEMORY, 2}}},
    {"PlatformVersionFailsWithACodeWithoutAName",
     {platform({gpu("card", pci(1))})},
     {},
     "the OpenCL driver failed: clGetPlatformInfo: OpenCL error -9999",
     false, {{"clGetPlatformInfo", -9999, 1}}},
    {"DeviceCountFails",
     {platform({gpu("card", pci(1))})},
     {},
     "the OpenCL driver failed: clGetDeviceIDs: CL_OUT_OF_RESOURCES",
     false, {{"clGetDeviceIDs", CL_OUT_OF_RESOURCES, 1}}},
    {"DeviceListFails",
     {platform({gpu("card", pci(1))})},
     {},
     "the OpenCL driver failed: clGetDeviceIDs: CL_OUT_OF_RESOURCES",
     false, {{"clGetDeviceIDs", CL_OUT_OF_RESOURCES, 2}}},
    {"FirstDeviceQueryFails",
     {platform({gpu("card", pci(1))})},
     {},
     "the OpenCL driver failed: clGetDeviceInfo: CL_INVALID_DEVICE",
     false, {{"clGetDeviceInfo", CL_INVALID_DEVICE, 1}}},
    // The eighth query is the first of those made of a device that passed every rule.
    {"QueryOfAnAdmittedDeviceFails",
     {platform({gpu("card", pci(1))})},
     {},
     "the OpenCL driver failed: clGetDeviceInfo: CL_OUT_OF_HOST_MEMORY",
     false, {{"clGetDeviceInfo", CL_OUT_OF_HOST_MEMORY, 8}}},
    {"AFailingPlatformDoesNotHideTheNext",
     {platform({gpu("lost", pci(1))}), platform({gpu("kept", pci(2))})},
     {{"kept", "0000:02:00.0"}},
     "", false, {{"clGetDeviceIDs", CL_OUT_OF_RESOURCES, 1}}},
    {"AFailingDeviceDoesNotHideTheNext",
     {platform({gpu("lost", pci(1)), gpu("kept", pci(2))})},
     {{"kept", "0000:02:00.0"}},
     "", false, {{"clGetDeviceInfo", CL_INVALID_DEVICE, 1}}},
    {"AFailureIsNamedRatherThanTheDevicesSkipped",
     {platform({of_vendor("nvidia", kNvidia)}), platform({gpu("lost", pci(1))})},
     {},
     "the OpenCL driver failed: clGetDeviceIDs: CL_OUT_OF_RESOURCES",
     false, {{"clGetDeviceIDs", CL_OUT_OF_RESOURCES, 4}}},
};

void PrintTo(const CensusCase& c, std::ostream* out) { *out << c.label; }

class CensusRulesTest : public ::testing::TestWithParam<CensusCase> {};

TEST_P(CensusRulesTest, ListsWhatTheRulesAdmit) {
  const CensusCase& c = GetParam();
  FakeScript script;
  script.platforms = c.platforms;
  script.failures = c.failures;
  FakeOpenCl fake(std::move(script));
  const auto record = take_census(FakeOpenCl::library(), c.allow_cpu);

  std::vector<Listed> listed;
  for (const tavo::GpuInfo& info : record.census.gpus) {
    listed.push_back({info.name, info.pci_bus_id});
    EXPECT_EQ(info.backend, "OpenCL");
  }
  EXPECT_EQ(listed, c.listed);
  EXPECT_EQ(record.census.problem, c.problem);
  ASSERT_EQ(record.devices.size(), record.census.gpus.size());
  for (std::size_t i = 0; i < record.devices.size(); ++i) {
    EXPECT_EQ(record.devices[i].name, record.census.gpus[i].name) << i;
  }
  // The census only reads: it creates nothing it would have to release.
  EXPECT_EQ(fake.live_objects(), 0);
}

INSTANTIATE_TEST_SUITE_P(Machines, CensusRulesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// What a context needs of an entry: the handles of the platform that listed the card first (the
// context is made on that platform) and the texts its program is keyed on.
TEST(CensusEntries, CarryTheHandlesAndTextsOfTheFirstPlatformToListTheCard) {
  FakeScript script;
  script.platforms = {
      platform({of_type("cpu", CL_DEVICE_TYPE_CPU)}),
      platform({amd_gpu("gfx1030", pci(9), "AMD Radeon RX 6800"), gpu_without_address("gfx90c")},
               "OpenCL 2.0 AMD-APP (3302.6)"),
      platform({gpu("gfx1030 again", pci(9))}),
  };
  script.platforms[1].devices[0].driver_version = "3302.6 (PAL,LC)";
  script.platforms[1].devices[0].memory = cl_ulong{17163091968};
  FakeOpenCl fake(script);
  const auto record = take_census(FakeOpenCl::library(), true);
  ASSERT_EQ(record.census.gpus.size(), 3u) << record.census.problem;

  const tavo::opencl::ClDevice& card = record.devices[0];
  EXPECT_EQ(card.platform, fake.platform(1));
  EXPECT_EQ(card.device, fake.device(1, 0));
  EXPECT_TRUE(card.gpu);
  EXPECT_EQ(card.name, "AMD Radeon RX 6800");
  EXPECT_EQ(card.device_name, "gfx1030");
  EXPECT_EQ(card.driver_version, "3302.6 (PAL,LC)");
  EXPECT_EQ(card.platform_version, "OpenCL 2.0 AMD-APP (3302.6)");
  EXPECT_EQ(record.census.gpus[0].memory, 17163091968u);
  EXPECT_EQ(record.census.gpus[0].pci_bus_id, "0000:09:00.0");

  // Then the devices without an address, in the loader's order.
  EXPECT_EQ(record.devices[1].device, fake.device(0, 0));
  EXPECT_FALSE(record.devices[1].gpu);
  EXPECT_EQ(record.devices[2].device, fake.device(1, 1));
  EXPECT_EQ(record.devices[2].platform, fake.platform(1));
  EXPECT_TRUE(record.devices[2].gpu);
}

// An integrated GPU (one that shares the host's memory) is listed and marked, so that it is mined
// only on request; a driver refusing the deprecated query, and a CPU device, count as neither.
TEST(CensusEntries, MarkIntegratedGpusOnly) {
  FakeDevice igpu = gpu("Intel(R) UHD Graphics 770", pci(0, 2));
  igpu.vendor_id = kIntel;
  igpu.host_unified_memory = true;
  FakeDevice silent = gpu("silent", pci(3));
  silent.host_unified_memory = std::nullopt;
  FakeDevice cpu = of_type("cpu", CL_DEVICE_TYPE_CPU);
  cpu.host_unified_memory = true;
  FakeScript script;
  script.platforms = {platform({cpu, gpu("discrete", pci(1)), silent, igpu})};
  FakeOpenCl fake(script);
  const auto record = take_census(FakeOpenCl::library(), true);
  std::vector<std::pair<std::string, bool>> listed;
  for (const auto& info : record.census.gpus) listed.emplace_back(info.name, info.integrated);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"Intel(R) UHD Graphics 770", true}, {"discrete", false}, {"silent", false}, {"cpu", false}};
  EXPECT_EQ(listed, expected);
}

}  // namespace
