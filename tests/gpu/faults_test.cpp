// Faults injected through the CPU stand-in's fault plan reach the device context as a failure of
// the right kind naming the call and the runtime's text, and leave the context consistent: what was in flight can still be collected
// or is still owed, and destruction still releases exactly what was created.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gpu/cuda_context.h"
#include "gpu/profiles.h"
#include "platform/cuda_runtime_cpu_testing.h"
#include "tests/gpu/backend_fixture.h"

namespace {

using tavo::CudaContext;
using tavo::testing::cause;
using tavo::testing::ok;
using tavo::granularity;
using tavo::testing::random_header;
using tavo::testing::reference_lane3;
using tavo::testing::reference_nonce;

constexpr std::uint64_t kEverything = ~std::uint64_t{0};

class FaultTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(tavo_cpu::configure(1, "")); }

  static DJob job(std::uint64_t target64, std::uint32_t base) {
    return make_djob(random_header(31), target64, base);
  }
};

TEST_F(FaultTest, RefusedLaunchReportsTheRuntimeTextAndKeepsEarlierBatches) {
  ASSERT_TRUE(tavo_cpu::configure(1, "launch@0=1"));
  CudaContext context(0);
  DRes res;
  ASSERT_TRUE(ok(context.launch({0, 0}, job(kEverything, 0), 1024)));
  EXPECT_EQ(cause(context.launch({0, 0}, job(kEverything, 1024), 1024)), "too many resources requested for launch");
  ASSERT_TRUE(ok(context.collect(res)));
  EXPECT_EQ(res.count, 1024u);
  EXPECT_LT(res.nonce[0], 1024u);
  EXPECT_EQ(cause(context.collect(res)), "nothing in flight");
  std::vector<std::uint64_t> lanes(1024);
  EXPECT_EQ(cause(context.check({0, 0}, job(0, 0), 1024, lanes.data())), "too many resources requested for launch");
}

TEST_F(FaultTest, KernelFailingWhileRunningSurfacesAtCollect) {
  const tavo_cpu::LiveObjects before = tavo_cpu::live_objects();
  ASSERT_TRUE(tavo_cpu::configure(1, "exec@0=0"));
  {
    CudaContext context(0);
    DRes res;
    // The failure of a running kernel shows at the next runtime call that looks: mostly the
    // collect, but on a busy machine the kernel may already have failed when the launch records
    // its completion event, and then the launch reports it and nothing is owed.
    if (const tavo::DeviceResult launched = context.launch({0, 0}, job(kEverything, 0), 1024);
        launched.ok()) {
      const tavo::DeviceResult collected = context.collect(res);
      EXPECT_EQ(collected.fault, tavo::DeviceFault::kKernelFault);
      EXPECT_EQ(collected.text, "cudaEventQuery: unspecified launch failure");
      // The batch is still owed: the same failure again, never "nothing in flight".
      EXPECT_EQ(cause(context.collect(res)), "unspecified launch failure");
    } else {
      EXPECT_EQ(launched.fault, tavo::DeviceFault::kKernelFault);
      EXPECT_EQ(cause(launched), "unspecified launch failure");
      EXPECT_EQ(cause(context.collect(res)), "nothing in flight");
    }
    // The device stays broken for every later launch.
    EXPECT_EQ(cause(context.launch({0, 0}, job(kEverything, 0), 1024)), "unspecified launch failure");
  }
  EXPECT_EQ(tavo_cpu::live_objects().total(), before.total());
}

// A failing allocation anywhere in the lazy set-up leaves nothing behind, and the next operation
// tries the whole set-up again.
TEST_F(FaultTest, FailedSetUpLeavesNothingBehind) {
  const char* const plans[] = {"malloc@0=0", "malloc@0=1", "hostalloc@0=0", "hostalloc@0=1"};
  for (const char* plan : plans) {
    ASSERT_TRUE(tavo_cpu::configure(1, plan));
    const tavo_cpu::LiveObjects before = tavo_cpu::live_objects();
    CudaContext context(0);
    EXPECT_EQ(cause(context.launch({0, 0}, job(0, 0), 1024)), "out of memory") << plan;
    EXPECT_EQ(tavo_cpu::live_objects().total(), before.total()) << plan;
    ASSERT_TRUE(tavo_cpu::configure(1, ""));
    DRes res;
    EXPECT_TRUE(ok(context.launch_and_collect({0, 0}, job(kEverything, 0), 1024, res))) << plan;
  }
}

// The check buffer's allocation fails: no check buffer is held, and batches still work.
TEST_F(FaultTest, FailedCheckBufferIsNotHeld) {
  ASSERT_TRUE(tavo_cpu::configure(1, "malloc@0=2"));   // the two result slots still succeed
  const tavo_cpu::LiveObjects before = tavo_cpu::live_objects();
  CudaContext context(0);
  std::vector<std::uint64_t> lanes(2048);
  EXPECT_EQ(cause(context.check({0, 0}, job(0, 0), 2048, lanes.data())), "out of memory");
  EXPECT_EQ(tavo_cpu::live_objects().device_buffers, before.device_buffers + 2);
  DRes res;
  EXPECT_TRUE(ok(context.launch_and_collect({0, 0}, job(kEverything, 0), 1024, res)));
  ASSERT_TRUE(tavo_cpu::configure(1, ""));
  EXPECT_TRUE(ok(context.check({0, 0}, job(0, 0), 2048, lanes.data())));
}

TEST_F(FaultTest, FailingPropertyQueryGivesTheQueryDefaults) {
  ASSERT_TRUE(tavo_cpu::configure(2, "props@1"));
  EXPECT_EQ(tavo::device_count(), 2);
  EXPECT_NE(tavo::device_name(0), "?");
  EXPECT_EQ(tavo::device_name(1), "?");
  EXPECT_EQ(tavo::device_memory(1), 0u);
  ASSERT_TRUE(tavo_cpu::configure(0, ""));
  EXPECT_EQ(tavo::device_count(), 0);
}

// One kernel family or one rotation form computing wrong lanes: exactly its own kernels fail the
// comparison the self-check makes, the others stay exact.
TEST_F(FaultTest, WrongFamilyOrFormFailsOnlyItsOwnKernels) {
  const tavo::Header header = random_header(41);
  struct Case {
    const char* rule;
    bool (*broken)(int profile, tavo::Rot rot);
  };
  const Case cases[] = {
      {"wrong=plain", [](int profile, tavo::Rot) { return !tavo::interleaved_profile(profile); }},
      {"wrong=il", [](int profile, tavo::Rot) { return tavo::interleaved_profile(profile); }},
      {"wrong=funnel", [](int, tavo::Rot rot) { return rot == tavo::Rot::kFunnel; }},
      {"wrong=multiply", [](int, tavo::Rot rot) { return rot == tavo::Rot::kMultiply; }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(tavo_cpu::configure(1, c.rule));
    CudaContext context(0);
    for (int profile = 0; profile < tavo::kProfileCount; ++profile) {
      for (tavo::Rot rot : tavo::kRotForms) {
        const std::uint32_t count = granularity(profile);
        std::vector<std::uint64_t> lanes(count);
        ASSERT_TRUE(ok(context.check({profile, static_cast<int>(rot)}, make_djob(header, 0, 0),
                                     count, lanes.data())));
        std::uint32_t matching = 0;
        for (std::uint32_t j = 0; j < count; j += 37) {
          matching += lanes[j] == reference_lane3(header, reference_nonce(profile, j)) ? 1 : 0;
        }
        const bool broken = c.broken(profile, rot);
        const int form = static_cast<int>(rot);
        EXPECT_EQ(matching == 0, broken) << c.rule << " profile " << profile << " form " << form;
        EXPECT_EQ(matching == (count + 36) / 37, !broken)
            << c.rule << " profile " << profile << " form " << form;
      }
    }
  }
}

// Two devices served by two threads at once: each context stays on its own device.
TEST_F(FaultTest, TwoDevicesRunSideBySide) {
  ASSERT_TRUE(tavo_cpu::configure(2, "launch@1=3"));
  bool ok[2] = {false, false};
  std::string errors[2];
  std::vector<std::thread> workers;
  for (int device = 0; device < 2; ++device) {
    workers.emplace_back([device, &ok, &errors] {
      CudaContext context(device);
      DRes res;
      int batches = 0;
      tavo::DeviceResult result;
      while (batches < 5 &&
             (result = context.launch_and_collect({3, 0}, job(kEverything, 0), 8192, res)).ok()) {
        ++batches;
      }
      ok[device] = batches == 5;
      errors[device] = cause(result);
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_TRUE(ok[0]) << errors[0];
  EXPECT_FALSE(ok[1]);
  EXPECT_EQ(errors[1], "too many resources requested for launch");
}

}  // namespace

// A fault inside a running kernel is reported by a later call, not by the launch, and then sticks:
// to its own device, or to every device of the process, as a card may show either. A refused
// launch is reported by the launch itself and breaks nothing else.
TEST_F(FaultTest, KernelFaultsStickToTheirDeviceOrTheProcess) {
  struct Case {
    const char* plan;
    const char* text;
    bool other_device_breaks;
  };
  const Case cases[] = {
      {"exec@1=0:700", "an illegal memory access was encountered", false},
      {"exec@1=0:702", "the launch timed out and was terminated", false},
      {"exec@1=0:719", "unspecified launch failure", false},
      {"exec@1=0:700,sticky=process", "an illegal memory access was encountered", true},
      {"exec@1=0:702,sticky=process", "the launch timed out and was terminated", true},
      {"exec@1=0:719,sticky=process", "unspecified launch failure", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    ASSERT_TRUE(tavo_cpu::configure(2, c.plan));
    CudaContext healthy(0);
    CudaContext faulty(1);
    DRes res;
    ASSERT_TRUE(ok(healthy.launch_and_collect({0, 0}, job(kEverything, 0), 1024, res)));
    // The kernel fails once it runs: mostly seen at the collect, but on a busy machine the copy
    // queued behind it may already meet the broken context, and then the launch reports it.
    tavo::DeviceResult failed = faulty.launch({0, 0}, job(kEverything, 0), 1024);
    if (failed.ok()) failed = faulty.collect(res);
    EXPECT_EQ(failed.fault, tavo::DeviceFault::kKernelFault);
    EXPECT_EQ(cause(failed), c.text);
    EXPECT_EQ(cause(faulty.launch({0, 0}, job(kEverything, 0), 1024)), c.text);
    const tavo::DeviceResult healthy_result =
        healthy.launch_and_collect({0, 0}, job(kEverything, 0), 1024, res);
    EXPECT_EQ(cause(healthy_result), c.other_device_breaks ? c.text : "ok");
  }
}

TEST_F(FaultTest, ALaunchTheCardRefusesIsReportedAtOnceAndSticksToNothing) {
  for (const char* plan : {"launch@1=0:209", "launch@1=0:209,sticky=process"}) {
    SCOPED_TRACE(plan);
    ASSERT_TRUE(tavo_cpu::configure(2, plan));
    CudaContext healthy(0);
    CudaContext refused(1);
    DRes res;
    const tavo::DeviceResult launched = refused.launch({0, 0}, job(kEverything, 0), 1024);
    EXPECT_EQ(launched.fault, tavo::DeviceFault::kUnsupported);
    EXPECT_EQ(cause(launched), "no kernel image is available for execution on the device");
    EXPECT_EQ(cause(refused.collect(res)), "nothing in flight");
    EXPECT_TRUE(ok(healthy.launch_and_collect({0, 0}, job(kEverything, 0), 1024, res)));
  }
}

// A kernel that never ends: the wait gives up at its limit and says so, or ends at once when the
// running flag is cleared; either way destroying the context returns instead of waiting for it.
TEST_F(FaultTest, AHungCardIsNamedAfterTheWaitLimitAndNeverHoldsTheThread) {
  ASSERT_TRUE(tavo_cpu::configure(1, "hang@0=0"));
  {
    CudaContext context(0);
    context.set_wait_limit(std::chrono::milliseconds(200));
    DRes res;
    ASSERT_TRUE(ok(context.launch({0, 0}, job(kEverything, 0), 1024)));
    const tavo::DeviceResult collected = context.collect(res);
    EXPECT_EQ(collected.fault, tavo::DeviceFault::kHung);
    EXPECT_EQ(collected.text,
              "the card stopped responding: work it was given did not complete within 0.2 s");
  }
  ASSERT_TRUE(tavo_cpu::configure(1, "hang@0=0"));   // releases the kernel held above
  {
    std::atomic<bool> running{true};
    CudaContext context(0);
    context.set_running_flag(&running);
    DRes res;
    ASSERT_TRUE(ok(context.launch({0, 0}, job(kEverything, 0), 1024)));
    std::thread stopper([&running] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      running.store(false);
    });
    const tavo::DeviceResult collected = context.collect(res);
    stopper.join();
    EXPECT_EQ(collected.fault, tavo::DeviceFault::kInterrupted);
  }
}
