// The miner on CPU stand-in devices with an injected fault plan (platform/README.md): kernel
// families that compute wrong lanes, launches and executions that fail, a failing allocation.
// Each test sets its own device count and plan before any device is touched.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "gpu/cuda_context.h"
#include "miner/miner.h"
#include "miner/tune.h"
#include "miner_fixture.h"
#include "platform/cuda_runtime_cpu_testing.h"

namespace tavo {
namespace {

using test::RecordingPool;
using test::StatusLog;
using test::quick_tune;
using test::wait_until;

const Target kShareTarget = test::target_with_top_byte(0x00);

std::size_t shares_of_worker(const RecordingPool& pool, const std::string& byte0) {
  std::size_t n = 0;
  for (const Share& s : pool.shares()) n += s.extranonce2_hex.rfind(byte0, 0) == 0 ? 1 : 0;
  return n;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Either the whole interleaved family computes wrong lanes, or only its search kernels do (their
// candidate test or append), which the lane check alone cannot see.
class WrongInterleaved : public ::testing::TestWithParam<const char*> {};

TEST_P(WrongInterleaved, FallsBackToAPlainProfile) {
  ASSERT_TRUE(tavo_cpu::configure(1, GetParam()));
  RecordingPool pool;
  StatusLog log;
  const Job job = test::make_job(1, 1, 1, kShareTarget);
  {
    Miner miner(&pool, {0});
    miner.set_on_status(log.callback());
    miner.set_tune(quick_tune(0x3F));
    miner.start();
    miner.set_job(job);
    ASSERT_TRUE(wait_until([&] { return pool.count() >= 3 * 63; }));
    miner.stop();
  }
  const std::vector<std::string> lines = log.of(0);
  ASSERT_EQ(lines.size(), 1u);
  const bool plain = starts_with(lines[0], "auto-tuned: profile 1, ") ||
                     starts_with(lines[0], "auto-tuned: profile 2, ") ||
                     starts_with(lines[0], "auto-tuned: profile 3, ");
  EXPECT_TRUE(plain) << lines[0];
  test::expect_valid_shares(pool.shares(), {{job.job_id, job}});
}

INSTANTIATE_TEST_SUITE_P(MinerFaultTest, WrongInterleaved,
                         ::testing::Values("wrong=il", "wrong=il-search"));

// One rotation form computes wrong lanes: the tune proves each form on its own and keeps only
// the exact one, whether it times both forms (as on a GPU) or only the first exact one (as on the
// stand-in), and the worker mines in that form: every share it finds is valid.
TEST(MinerFaultTest, AWrongRotationFormIsNeverMined) {
  struct Case {
    const char* plan;
    bool time_both;
    int exact_form;
  };
  const Case cases[] = {{"wrong=funnel", false, 1}, {"wrong=funnel", true, 1}, {"wrong=multiply", true, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(tavo_cpu::configure(1, c.plan));
    TuneSettings settings = quick_tune(0x3F);
    settings.time_every_form = c.time_both;
    {
      CudaContext ctx(0);
      std::atomic<bool> running{true};
      const TuneResult tuned = auto_tune(ctx, running, settings);
      ASSERT_TRUE(tuned.end.ok()) << c.plan << ": " << tuned.end.text;
      EXPECT_EQ(tuned.choice.form, c.exact_form) << c.plan << " time both " << c.time_both;
    }
    RecordingPool pool;
    const Job job = test::make_job(1, 1, 1, kShareTarget);
    {
      Miner miner(&pool, {0});
      miner.set_tune(settings);
      miner.start();
      miner.set_job(job);
      ASSERT_TRUE(wait_until([&] { return pool.count() >= 63; })) << c.plan;
      miner.stop();
    }
    test::expect_valid_shares(pool.shares(), {{job.job_id, job}});
  }
  ASSERT_TRUE(tavo_cpu::configure(1, "wrong=funnel,wrong=multiply"));
  CudaContext ctx(0);
  std::atomic<bool> running{true};
  EXPECT_EQ(auto_tune(ctx, running, quick_tune(0x3F)).end.fault, DeviceFault::kNoExactProfile);
}

// Only the interleaved family is exact, and only profile 6 of it is tried besides the plain ones:
// the worker mines with it and names it from 1.
TEST(MinerFaultTest, OnlyProfileSixExact) {
  ASSERT_TRUE(tavo_cpu::configure(1, "wrong=plain"));
  RecordingPool pool;
  StatusLog log;
  const Job job = test::make_job(1, 1, 1, kShareTarget);
  {
    Miner miner(&pool, {0});
    miner.set_on_status(log.callback());
    miner.set_tune(quick_tune(0x07 | 1u << 5));
    miner.start();
    miner.set_job(job);
    ASSERT_TRUE(wait_until([&] { return pool.count() >= 63; }));
    miner.stop();
  }
  ASSERT_EQ(log.of(0).size(), 1u);
  EXPECT_TRUE(starts_with(log.of(0)[0], "auto-tuned: profile 6, ")) << log.of(0)[0];
  test::expect_valid_shares(pool.shares(), {{job.job_id, job}});
}

TEST(MinerFaultTest, NoExactProfileStopsOnlyThatWorker) {
  ASSERT_TRUE(tavo_cpu::configure(2, "wrong@1=plain,wrong@1=il"));
  RecordingPool pool;
  StatusLog log;
  const Job job = test::make_job(1, 1, 1, kShareTarget);
  Miner miner(&pool, {0, 1});
  miner.set_on_status(log.callback());
  miner.set_tune(quick_tune(0x3F));
  miner.start();
  miner.set_job(job);
  ASSERT_TRUE(wait_until([&] { return miner.worker(1).failed.load(); }));
  ASSERT_TRUE(wait_until([&] { return shares_of_worker(pool, "00") >= 2 * 63; }));
  EXPECT_FALSE(miner.all_failed());
  EXPECT_TRUE(miner.any_mining());
  miner.stop();

  EXPECT_EQ(log.of(1),
            std::vector<std::string>{
                "stopped: no kernel profile passed the exactness check on this card"});
  EXPECT_FALSE(miner.worker(1).mining.load());
  EXPECT_EQ(miner.worker(1).hashes.load(), 0u);
  EXPECT_EQ(shares_of_worker(pool, "01"), 0u);
  ASSERT_EQ(log.of(0).size(), 1u);
  EXPECT_TRUE(starts_with(log.of(0)[0], "auto-tuned: "));
  test::expect_valid_shares(pool.shares(), {{job.job_id, job}});
}

TEST(MinerFaultTest, EveryWorkerFailedIsAllFailed) {
  ASSERT_TRUE(tavo_cpu::configure(2, "wrong=plain,wrong=il"));
  RecordingPool pool;
  Miner miner(&pool, {0, 1});
  miner.set_tune(quick_tune(0x3F));
  miner.start();
  EXPECT_FALSE(miner.all_failed());
  miner.set_job(test::make_job(1, 1, 1, kShareTarget));
  ASSERT_TRUE(wait_until([&] { return miner.all_failed(); }));
  EXPECT_FALSE(miner.any_mining());
  miner.stop();
}

// A device call that fails while mining, on the second of two devices: one "stopped: " line
// naming the failing call and the runtime's text (or the watchdog's text) for that worker, `mining` cleared and `failed` set. The
// other worker keeps mining while its own calls succeed; when the fault takes the whole process
// down (a card may do that), it stops with the same text and every worker has failed.
struct MiningFault {
  const char* name;
  const char* plan;
  const char* text;          // the runtime's text in the "stopped: " line (or the watchdog's)
  bool process_wide;
  bool hangs = false;        // the card never finishes a batch: the watchdog names it
};

class MiningFaultTest : public ::testing::TestWithParam<MiningFault> {
 protected:
  void TearDown() override { EXPECT_TRUE(tavo_cpu::configure(1, "")); }
};

TEST_P(MiningFaultTest, OneStoppedLineAndTheOthersMineOnWhileTheirCallsSucceed) {
  // Tuning one profile takes seven launches (lane check and search check in each rotation form,
  // warm-up, the untimed and the timed benchmark launch): five batches follow before the twelfth
  // launch fails.
  const MiningFault& fault = GetParam();
  ASSERT_TRUE(tavo_cpu::configure(2, fault.plan));
  RecordingPool pool;
  StatusLog log;
  Miner miner(&pool, {0, 1});
  miner.set_on_status(log.callback());
  miner.set_tune(quick_tune(1u << 0));
  if (fault.hangs) {
    // Named after two seconds instead of five; still far beyond a batch on a busy machine.
    miner.set_watchdog(WatchdogSettings{1.0, 2.0});
  }
  miner.start();
  miner.set_job(test::make_job(1, 1, 1, kShareTarget));
  ASSERT_TRUE(wait_until([&] { return miner.worker(1).failed.load(); }));
  if (fault.process_wide) {
    ASSERT_TRUE(wait_until([&] { return miner.all_failed(); }));
  } else {
    const std::uint64_t h0 = miner.worker(0).hashes.load();
    ASSERT_TRUE(wait_until([&] { return miner.worker(0).hashes.load() > h0; }));
    EXPECT_FALSE(miner.all_failed());
  }
  miner.stop();   // returns even with a card that never finishes its batch

  // Which call meets a fault of running work depends on the moment (the wait, or a call queued
  // behind it); the line names it before the runtime's text.
  const auto names_the_fault = [&](const std::string& line) {
    return starts_with(line, "stopped: ") && line.find(fault.text) != std::string::npos &&
           (fault.hangs || line.find(": ", 9) < line.find(fault.text));
  };
  const std::vector<std::string> lines = log.of(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(starts_with(lines[0], "auto-tuned: profile 1, ")) << lines[0];
  EXPECT_TRUE(names_the_fault(lines[1])) << lines[1];
  EXPECT_FALSE(miner.worker(1).mining.load());
  EXPECT_GT(miner.worker(1).hashes.load(), 0u);   // it did mine before the fault
  const std::vector<std::string> others = log.of(0);
  ASSERT_EQ(others.size(), fault.process_wide ? 2u : 1u);
  if (fault.process_wide) {
    EXPECT_TRUE(names_the_fault(others[1])) << others[1];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MiningFaultTest,
    ::testing::Values(
        // Refused at the launch, as a card without the kernel's image or its resources does.
        MiningFault{"LaunchRefused", "launch@1=12", "too many resources requested for launch",
                    false},
        MiningFault{"NoKernelImage", "launch@1=12:209",
                    "no kernel image is available for execution on the device", false},
        // A kernel that fails while running, seen at the collect and sticky from then on.
        MiningFault{"IllegalAddress", "exec@1=12:700", "an illegal memory access was encountered",
                    false},
        MiningFault{"LaunchTimeout", "exec@1=12:702", "the launch timed out and was terminated",
                    false},
        MiningFault{"LaunchFailure", "exec@1=12:719", "unspecified launch failure", false},
        MiningFault{"IllegalAddressProcessWide", "exec@1=12:700,sticky=process",
                    "an illegal memory access was encountered", true},
        MiningFault{"LaunchTimeoutProcessWide", "exec@1=12:702,sticky=process",
                    "the launch timed out and was terminated", true},
        MiningFault{"LaunchFailureProcessWide", "exec@1=12:719,sticky=process",
                    "unspecified launch failure", true},
        // A refused launch is no kernel fault: it takes nothing else down in either mode.
        MiningFault{"NoKernelImageProcessMode", "launch@1=12:209,sticky=process",
                    "no kernel image is available for execution on the device", false},
        // A batch that never completes.
        MiningFault{"Hung", "hang@1=12",
                    "the card stopped responding: work it was given did not complete within ",
                    false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The check buffer's allocation fails: the device error stops the worker during the self-check.
TEST(MinerFaultTest, DeviceErrorDuringSelfCheck) {
  // Slot buffers take the first two device allocations; the check buffer is the third.
  ASSERT_TRUE(tavo_cpu::configure(1, "malloc@0=2"));
  RecordingPool pool;
  StatusLog log;
  Miner miner(&pool, {0});
  miner.set_on_status(log.callback());
  miner.set_tune(quick_tune(0x3F));
  miner.start();
  miner.set_job(test::make_job(1, 1, 1, kShareTarget));
  ASSERT_TRUE(wait_until([&] { return miner.all_failed(); }));
  miner.stop();
  ASSERT_EQ(log.of(0).size(), 1u);
  EXPECT_TRUE(starts_with(log.of(0)[0], "stopped: ")) << log.of(0)[0];
  EXPECT_NE(log.of(0)[0], std::string("stopped: ") + kNoExactProfile);
  EXPECT_FALSE(miner.worker(0).mining.load());
}

}  // namespace
}  // namespace tavo
