// The OpenCL device context's failures through a scripted runtime: work that fails on the card (a
// negative event status, or a status look that itself fails) and host-path calls the runtime
// refuses. Each ends in its kind of fault with a text that names the call; the faults that end
// the context answer every later call without reaching the runtime, the others leave it usable.
// Every test ends by destroying the context and finding everything it created released.
#include "gpu/opencl/cl_context.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/opencl/fake_opencl.h"
#include "tests/support/temp_dir.h"

namespace {

using tavo::DeviceFault;
using tavo::DeviceResult;
using tavo::KernelChoice;
using tavo::opencl::OpenClContext;
using tavo::opencl::internal::CensusRecord;
using tavo::opencl::internal::take_census;
using tavo::test::FakeDevice;
using tavo::test::FakeFailure;
using tavo::test::FakeOpenCl;
using tavo::test::FakePlatform;
using tavo::test::FakeScript;
using tavo::test::PciAddress;
using tavo::test::TempDir;

constexpr KernelChoice kSearch{0, 0};              // search_1: batches of 256
constexpr KernelChoice kInterleavedSearch{1, 1};   // il_search_2: batches of 512
constexpr std::uint32_t kCount = 256;

DJob job() { return make_djob(std::array<std::uint8_t, 80>{}, ~std::uint64_t{0}, 0x1000); }

FakeDevice gfx1030() {
  FakeDevice card;
  card.name = "gfx1030";
  card.pci_bus_info = PciAddress{0, 3, 0, 0};
  return card;
}

// Queued work ends with `status` after `looks` looks at it; the runtime calls back or not.
FakeScript work_ends(cl_int status, int looks = 0, bool calls_back = true) {
  FakeScript script;
  script.work_status = status;
  script.looks_before_end = looks;
  script.calls_back = calls_back;
  return script;
}

// The `nth` call of `call` fails with `code`.
FakeScript failing(const char* call, cl_int code, int nth = 1) {
  FakeScript script;
  script.failures = {FakeFailure{call, code, nth}};
  return script;
}

// A context on the one card of a scripted runtime. The program cache points at a folder of the
// test's own, so that nothing is read from or written to the user's.
class FakeContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cache_.path().empty());
    setenv("CACHE_DIRECTORY", cache_.path().c_str(), 1);
  }

  void TearDown() override {
    close();
    unsetenv("CACHE_DIRECTORY");
  }

  // Installs `script` with `card` as its one device and opens a context on it.
  void open(FakeScript script, FakeDevice card = gfx1030()) {
    script.platforms.assign(1, FakePlatform{});
    script.platforms[0].devices = {std::move(card)};
    fake_.emplace(std::move(script));
    record_ = take_census(FakeOpenCl::library(), false);
    ASSERT_EQ(record_.devices.size(), 1u) << record_.census.problem;
    context_ = std::make_unique<OpenClContext>(FakeOpenCl::library().api, record_.devices[0]);
  }

  // Destroys the context, which must release everything it created, and then the runtime.
  void close() {
    context_.reset();
    if (fake_) {
      EXPECT_EQ(fake_->live_objects(), 0) << "objects the context did not release";
      EXPECT_EQ(fake_->bad_releases(), 0);
    }
    fake_.reset();
  }

  FakeOpenCl& fake() { return *fake_; }
  OpenClContext& context() { return *context_; }

  DeviceResult check(KernelChoice choice = kSearch) {
    return context().check(choice, job(), kCount, lanes_.data());
  }

  // Every later call ends in `failure` again, and none of them reaches the runtime.
  void expect_final(const DeviceResult& failure) {
    const int calls = fake().total_calls();
    DRes res;
    for (const DeviceResult& later :
         {context().launch(kSearch, job(), kCount), context().collect(res), check()}) {
      EXPECT_EQ(later.fault, failure.fault);
      EXPECT_EQ(later.text, failure.text);
    }
    EXPECT_EQ(fake().total_calls(), calls) << "calls after the context ended";
  }

 private:
  TempDir cache_;
  std::optional<FakeOpenCl> fake_;
  CensusRecord record_;
  std::unique_ptr<OpenClContext> context_;
  std::vector<std::uint64_t> lanes_ = std::vector<std::uint64_t>(kCount);
};

// The control for the faults below: with a runtime that refuses nothing, work comes back
// whether the callback or the look at the status sees it end.
TEST_F(FakeContextTest, WorkThatCompletesComesBack) {
  for (const bool calls_back : {true, false}) {
    SCOPED_TRACE(calls_back ? "calls back" : "never calls back");
    ASSERT_NO_FATAL_FAILURE(open(work_ends(CL_COMPLETE, 1, calls_back)));
    ASSERT_TRUE(context().launch(kSearch, job(), kCount).ok());
    ASSERT_TRUE(context().launch(kInterleavedSearch, job(), 2 * kCount).ok());
    DRes res;
    for (int batch = 0; batch < 2; ++batch) {
      const DeviceResult collected = context().collect(res);
      EXPECT_TRUE(collected.ok()) << collected.text;
    }
    const DeviceResult checked = check();
    EXPECT_TRUE(checked.ok()) << checked.text;
    EXPECT_EQ(fake().calls("clBuildProgram"), 1);
    EXPECT_EQ(fake().calls("clSetEventCallback"), 3);
    close();
  }
}

std::string failed_with(const char* status) {
  return std::string("the work queued on the card failed (clGetEventInfo: its status is ") +
         status + ")";
}

struct LateFault {
  const char* label;
  FakeScript script;
  bool via_check;   // the work is a check; otherwise two search batches
  DeviceFault fault;
  std::string text;
};

void PrintTo(const LateFault& c, std::ostream* out) { *out << c.label; }

const LateFault kLateFaults[] = {
    {"FailedWaitListIsAKernelFault",
     work_ends(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST),
     false,
     DeviceFault::kKernelFault,
     failed_with("CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST")},
    {"VendorStatusIsAKernelFault",
     work_ends(-9999),
     false,
     DeviceFault::kKernelFault,
     failed_with("CL_UNKNOWN_ERROR")},
    {"OutOfResourcesIsALostCard",
     work_ends(CL_OUT_OF_RESOURCES),
     false,
     DeviceFault::kLost,
     failed_with("CL_OUT_OF_RESOURCES")},
    {"DeviceNotAvailableIsALostCard",
     work_ends(CL_DEVICE_NOT_AVAILABLE),
     false,
     DeviceFault::kLost,
     failed_with("CL_DEVICE_NOT_AVAILABLE")},
    {"TerminatedContextIsALostCard",
     work_ends(CL_CONTEXT_TERMINATED_KHR),
     false,
     DeviceFault::kLost,
     failed_with("CL_CONTEXT_TERMINATED_KHR")},
    {"FaultThatEndsWhileTheWorkerWaits",
     work_ends(CL_OUT_OF_RESOURCES, 2),
     false,
     DeviceFault::kLost,
     failed_with("CL_OUT_OF_RESOURCES")},
    {"FaultSeenByTheLookWithoutACallback",
     work_ends(CL_INVALID_OPERATION, 2, false),
     false,
     DeviceFault::kKernelFault,
     failed_with("CL_INVALID_OPERATION")},
    {"CheckKernelFault",
     work_ends(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST),
     true,
     DeviceFault::kKernelFault,
     failed_with("CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST")},
    {"CheckOnALostCardWithoutACallback",
     work_ends(CL_DEVICE_NOT_AVAILABLE, 1, false),
     true,
     DeviceFault::kLost,
     failed_with("CL_DEVICE_NOT_AVAILABLE")},
    {"StatusLookFailsOnALostCard",
     failing("clGetEventInfo", CL_OUT_OF_RESOURCES),
     false,
     DeviceFault::kLost,
     "clGetEventInfo: CL_OUT_OF_RESOURCES"},
    {"StatusLookFailsOnAnEventTheRuntimeDisowns",
     failing("clGetEventInfo", CL_INVALID_EVENT),
     true,
     DeviceFault::kKernelFault,
     "clGetEventInfo: CL_INVALID_EVENT"},
};

class LateFaultTest : public FakeContextTest, public ::testing::WithParamInterface<LateFault> {};

TEST_P(LateFaultTest, EndsTheContextForGood) {
  const LateFault& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open(c.script));
  DeviceResult failed;
  if (c.via_check) {
    failed = check();
  } else {
    ASSERT_TRUE(context().launch(kSearch, job(), kCount).ok());
    ASSERT_TRUE(context().launch(kInterleavedSearch, job(), 2 * kCount).ok());
    DRes res;
    failed = context().collect(res);
  }
  EXPECT_EQ(failed.fault, c.fault);
  EXPECT_EQ(failed.text, c.text);
  expect_final(failed);
}

INSTANTIATE_TEST_SUITE_P(Statuses, LateFaultTest, ::testing::ValuesIn(kLateFaults),
                         [](const auto& info) { return std::string(info.param.label); });

struct Refusal {
  const char* label;
  FakeScript script;
  bool via_check;      // the refused request is a check; otherwise a launch
  DeviceFault fault;
  std::string text;
  bool ends_context;   // work may be queued already, or the program cannot be had
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.label; }

FakeScript build_fails(std::string log) {
  FakeScript script = failing("clBuildProgram", CL_BUILD_PROGRAM_FAILURE);
  script.build_log = std::move(log);
  return script;
}

const Refusal kRefusals[] = {
    // ---- setting up: nothing is queued, the next request starts over -----------------------
    {"ContextOutOfHostMemory", failing("clCreateContext", CL_OUT_OF_HOST_MEMORY), false,
     DeviceFault::kOutOfMemory, "clCreateContext: CL_OUT_OF_HOST_MEMORY", false},
    {"ContextRefused", failing("clCreateContext", CL_DEVICE_NOT_AVAILABLE), true,
     DeviceFault::kLaunchRefused, "clCreateContext: CL_DEVICE_NOT_AVAILABLE", false},
    {"QueueRefused", failing("clCreateCommandQueue", CL_INVALID_DEVICE), false,
     DeviceFault::kLaunchRefused, "clCreateCommandQueue: CL_INVALID_DEVICE", false},
    {"FirstBufferOutOfDeviceMemory",
     failing("clCreateBuffer", CL_MEM_OBJECT_ALLOCATION_FAILURE), false,
     DeviceFault::kOutOfMemory, "clCreateBuffer: CL_MEM_OBJECT_ALLOCATION_FAILURE", false},
    {"SecondSlotBufferOutOfResources", failing("clCreateBuffer", CL_OUT_OF_RESOURCES, 4), false,
     DeviceFault::kOutOfMemory, "clCreateBuffer: CL_OUT_OF_RESOURCES", false},
    // Five buffers come with the context; the check's lanes buffer is the sixth.
    {"LanesBufferOutOfDeviceMemory",
     failing("clCreateBuffer", CL_MEM_OBJECT_ALLOCATION_FAILURE, 6), true,
     DeviceFault::kOutOfMemory, "clCreateBuffer: CL_MEM_OBJECT_ALLOCATION_FAILURE", false},
    {"SearchArgumentRefused", failing("clSetKernelArg", CL_INVALID_ARG_SIZE), false,
     DeviceFault::kLaunchRefused, "clSetKernelArg: CL_INVALID_ARG_SIZE", false},
    {"CheckCountArgumentRefused", failing("clSetKernelArg", CL_INVALID_ARG_VALUE, 3), true,
     DeviceFault::kLaunchRefused, "clSetKernelArg: CL_INVALID_ARG_VALUE", false},
    {"JobWriteRefused", failing("clEnqueueWriteBuffer", CL_INVALID_COMMAND_QUEUE), false,
     DeviceFault::kLaunchRefused, "clEnqueueWriteBuffer: CL_INVALID_COMMAND_QUEUE", false},

    // ---- the program: the same source fails the same way ------------------------------------
    {"ProgramDoesNotBuild",
     build_fails("\n<source>:12:3: error: use of undeclared identifier 'q'\n1 error generated.\n"),
     false, DeviceFault::kBuildFailed,
     "gfx1030: the OpenCL program did not build: <source>:12:3: error: use of undeclared "
     "identifier 'q'",
     true},
    {"ProgramDoesNotBuildWithAnEmptyLog", build_fails(""), true, DeviceFault::kBuildFailed,
     "gfx1030: the OpenCL program did not build: clBuildProgram: CL_BUILD_PROGRAM_FAILURE",
     true},
    {"ProgramDoesNotBuildWithALogOfNoError", build_fails("warning: 'x' is unused"), false,
     DeviceFault::kBuildFailed, "gfx1030: the OpenCL program did not build: warning: 'x' is unused",
     true},
    // search_1, il_search_1, then search_2.
    {"ProgramLacksAKernel", failing("clCreateKernel", CL_INVALID_KERNEL_NAME, 3), false,
     DeviceFault::kBuildFailed,
     "gfx1030: the OpenCL program has no kernel search_2: clCreateKernel: "
     "CL_INVALID_KERNEL_NAME",
     true},

    // ---- after the first queued command: queued work may still use the host copies ----------
    {"ClearingRefused", failing("clEnqueueFillBuffer", CL_INVALID_OPERATION), false,
     DeviceFault::kLaunchRefused, "clEnqueueFillBuffer: CL_INVALID_OPERATION", true},
    {"SearchLaunchRefused", failing("clEnqueueNDRangeKernel", CL_INVALID_WORK_GROUP_SIZE), false,
     DeviceFault::kLaunchRefused, "clEnqueueNDRangeKernel: CL_INVALID_WORK_GROUP_SIZE", true},
    {"SearchLaunchRefusedWithAnUnnamedCode", failing("clEnqueueNDRangeKernel", -9999), false,
     DeviceFault::kLaunchRefused, "clEnqueueNDRangeKernel: OpenCL error -9999", true},
    {"CheckLaunchRefused", failing("clEnqueueNDRangeKernel", CL_INVALID_KERNEL_ARGS), true,
     DeviceFault::kLaunchRefused, "clEnqueueNDRangeKernel: CL_INVALID_KERNEL_ARGS", true},
    {"ResultReadOutOfHostMemory", failing("clEnqueueReadBuffer", CL_OUT_OF_HOST_MEMORY), false,
     DeviceFault::kOutOfMemory, "clEnqueueReadBuffer: CL_OUT_OF_HOST_MEMORY", true},
    {"CallbackRefused", failing("clSetEventCallback", CL_INVALID_EVENT), false,
     DeviceFault::kLaunchRefused, "clSetEventCallback: CL_INVALID_EVENT", true},
    {"CheckFlushRefused", failing("clFlush", CL_INVALID_COMMAND_QUEUE), true,
     DeviceFault::kLaunchRefused, "clFlush: CL_INVALID_COMMAND_QUEUE", true},
};

class RefusalTest : public FakeContextTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  DeviceResult request() {
    return GetParam().via_check ? check() : context().launch(kSearch, job(), kCount);
  }
};

TEST_P(RefusalTest, NamesTheCallAndEndsTheContextOnlyWhenItMust) {
  const Refusal& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open(c.script));
  const DeviceResult refused = request();
  EXPECT_EQ(refused.fault, c.fault);
  EXPECT_EQ(refused.text, c.text);
  if (c.ends_context) {
    expect_final(refused);
    return;
  }
  // The runtime refuses only once: the same request now goes through and its work comes back.
  const DeviceResult again = request();
  ASSERT_TRUE(again.ok()) << again.text;
  if (!c.via_check) {
    DRes res;
    const DeviceResult collected = context().collect(res);
    EXPECT_TRUE(collected.ok()) << collected.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

// A driver that runs the kernels only in smaller groups would refuse every launch of them: the
// context says so without queueing anything, for each kernel by its name.
TEST_F(FakeContextTest, KernelsThatCannotRunInGroupsOf256AreRefusedByName) {
  FakeDevice card = gfx1030();
  card.max_group_size = 128;
  ASSERT_NO_FATAL_FAILURE(open({}, card));
  const DeviceResult launched = context().launch(kInterleavedSearch, job(), 2 * kCount);
  EXPECT_EQ(launched.fault, DeviceFault::kLaunchRefused);
  EXPECT_EQ(launched.text,
            "il_search_2 runs in groups of at most 128 work-items on gfx1030, it needs 256");
  const DeviceResult checked = check(kSearch);
  EXPECT_EQ(checked.fault, DeviceFault::kLaunchRefused);
  EXPECT_EQ(checked.text,
            "lanes3 runs in groups of at most 128 work-items on gfx1030, it needs 256");
  EXPECT_EQ(fake().calls("clEnqueueWriteBuffer"), 0);
  EXPECT_EQ(fake().calls("clEnqueueNDRangeKernel"), 0);
}

}  // namespace
