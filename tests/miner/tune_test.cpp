#include "miner/tune.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "gpu/cuda_context.h"
#include "gpu/profiles.h"
#include "tests/gpu/backend_fixture.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TAVO_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TAVO_SANITIZED_BUILD 1
#endif
#endif

namespace tavo {
namespace {

TEST(TuneTest, TestHeaderBytes) {
  const Header h = tune_test_header();
  const std::uint8_t head[] = {0x0B, 0x30, 0x55, 0x7A, 0x9F, 0xC4, 0xE9, 0x0E};
  const std::uint8_t tail[] = {0x73, 0x98, 0xBD, 0xE2, 0x07, 0x2C, 0x51, 0x76};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(h[static_cast<std::size_t>(i)], head[i]) << i;
    EXPECT_EQ(h[static_cast<std::size_t>(72 + i)], tail[i]) << 72 + i;
  }
}

TEST(TuneTest, BatchSizeFromRate) {
  struct Case {
    double rate;
    std::uint32_t granularity;
    std::uint32_t batch;
  };
  const Case cases[] = {
      {1e6, 1024, 262144},               // slow card: 0.1 s is below 256 granules
      {0.0, 32768, 8388608},             // the floor of profile 6
      {1e9, 1024, 99999744},             // 10^8 nonces rounded down to a multiple of 1024
      {1e8, 32768, 9994240},             // 305 granules of 32768
      {2.1e10, 8192, 2099994624},        // just below the cap: 256347 granules
      {1e12, 1024, 2147483648u},         // a very fast card is capped at 2^31
      {1e12, 32768, 2147483648u},
      {std::numeric_limits<double>::infinity(), 2048, 2147483648u},
      {std::nan(""), 4096, 1048576},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(batch_size_for(c.rate, c.granularity), c.batch) << c.rate << " " << c.granularity;
  }
}

// A timed launch holds at least 20 ms of work at the warm-up's rate, so that no profile's figure
// carries a launch's fixed cost of more than 1 %; never less than the configured floor.
TEST(TuneTest, TimedLaunchesHoldTwentyMillisecondsOfWarmWork) {
  const TuneSettings defaults;
  struct Case {
    double warm_rate;
    std::uint32_t granularity;
    std::uint32_t launch;
  };
  const Case cases[] = {
      {1e8, 1024, 4194304},              // 2 M nonces of work: the floor of 4096 blocks holds more
      {1e10, 1024, 200000512},           // 2 x 10^8 nonces, rounded up to whole granules
      {1e10, 32768, 200015872},          // profile 6: 6104 granules
      {1e12, 1024, 2147483648u},         // capped at 2^31
      {0.0, 2048, 8388608},              // no warm-up figure: the floor
      {std::nan(""), 4096, 16777216},
      {std::numeric_limits<double>::infinity(), 8192, 2147483648u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timed_launch_size(c.warm_rate, c.granularity, defaults), c.launch)
        << c.warm_rate << " " << c.granularity;
  }
}

TEST(TuneDeviceTest, WarmUpGrowsItsLaunchesUntilEachTakesTheMinimumTime) {
  CudaContext ctx(0);
  std::atomic<bool> running{true};
  TuneSettings settings;
  settings.bench_blocks = 1;            // 1,024 nonces: far below 20 ms on any device
  settings.warmup_seconds = 0.2;
  double warm = 0.0;
  ASSERT_TRUE(testing::ok(warm_up(ctx, {0, 0}, running, settings, warm)));
  // Measured on launches of 1,024 nonces the rate would be mostly launch cost; grown to 20 ms
  // each, it is the device's, close to what the long timed launches show.
  settings.bench_seconds = 0.2;
  double steady = 0.0;
  ASSERT_TRUE(testing::ok(benchmark(ctx, {0, 0}, running, settings, steady, warm)));
  EXPECT_GT(warm, 0.5 * steady) << "warm-up " << warm << " H/s, timed " << steady << " H/s";
  DRes res;
  EXPECT_EQ(ctx.collect(res).fault, DeviceFault::kBadRequest);   // nothing left in flight
}

TEST(TuneTest, StatusLineShowsProfileFromOneAndMegahashes) {
  EXPECT_EQ(tuned_status(2, 1.5e9), "auto-tuned: profile 3, 1500.00 MH/s");
  EXPECT_EQ(tuned_status(5, 12345678.9), "auto-tuned: profile 6, 12.35 MH/s");
  EXPECT_EQ(tuned_status(0, 0.0), "auto-tuned: profile 1, 0.00 MH/s");
}

// Candidates in the tune's order (profile by profile, the funnel form first); after each, the
// profile and form that lead.
TEST(TuneTest, RankingKeepsTheFasterFormAndTheEarlierOnTies) {
  struct Step {
    int profile;
    int form;
    double rate;
    int best_profile;
    int best_form;
  };
  constexpr int kF = 0;
  constexpr int kM = 1;
  const Step steps[] = {
      {1, kF, 5e7, 1, kF},
      {1, kM, 5e7, 1, kF},              // a tie within a profile keeps the funnel form
      {2, kF, 5e7, 1, kF},              // a tie between profiles keeps the lower one
      {2, kM, 6e7, 2, kM},              // the faster form of a later profile wins
      {3, kF, 4e7, 2, kM},
      {4, kF, 6.0000001e7, 4, kF},
  };
  ProfileRanking r;
  EXPECT_EQ(r.best().profile, -1);
  for (const Step& s : steps) {
    r.consider({s.profile, s.form}, s.rate);
    EXPECT_EQ(r.best().profile, s.best_profile) << s.profile << " " << s.rate;
    EXPECT_EQ(r.best().form, s.best_form) << s.profile << " " << s.rate;
  }
  EXPECT_DOUBLE_EQ(r.best_rate(), 6.0000001e7);
}

// The checks below run on device 0 of the build's back end (the CPU stand-in here).
TEST(TuneDeviceTest, EveryProfileIsExactOnAHealthyDevice) {
  CudaContext ctx(0);
  std::vector<std::uint64_t> lanes;
  for (int p = 0; p < 6; ++p) {
    for (int form = 0; form < kRotCount; ++form) {
      EXPECT_TRUE(testing::ok(self_check(ctx, {p, form}, lanes)))
          << "profile " << p << " form " << form;
      EXPECT_EQ(lanes.size(), 4u * granularity(p));
    }
  }
}

TEST(TuneDeviceTest, QuickTuneLeavesNothingInFlight) {
  CudaContext ctx(0);
  std::atomic<bool> running{true};
  TuneSettings quick;
  quick.bench_blocks = 16;
  quick.bench_seconds = 0.05;
  const TuneResult r = auto_tune(ctx, running, quick);
  ASSERT_TRUE(testing::ok(r.end));
  ASSERT_GE(r.choice.profile, 0);
  ASSERT_LE(r.choice.profile, 5);
  EXPECT_GT(r.rate, 0.0);
  EXPECT_EQ(r.batch_size, batch_size_for(r.rate, granularity(r.choice.profile)));
  // Where the forms run alike only the first form is timed, standing for both.
  if (!time_both_rotation_forms()) {
    EXPECT_EQ(r.choice.form, 0);
  }
  DRes res;
  EXPECT_EQ(testing::cause(ctx.collect(res)), "nothing in flight");
}

TEST(TuneDeviceTest, MaskLimitsTheProfilesTried) {
  CudaContext ctx(0);
  std::atomic<bool> running{true};
  TuneSettings only_five;
  only_five.bench_blocks = 2;
  only_five.bench_seconds = 0.02;
  only_five.profile_mask = 1u << 5;
  const TuneResult r = auto_tune(ctx, running, only_five);
  ASSERT_TRUE(testing::ok(r.end));
  EXPECT_EQ(r.choice.profile, 5);
  EXPECT_GE(r.batch_size, 256u * 32768u);

  only_five.profile_mask = 0;
  EXPECT_EQ(auto_tune(ctx, running, only_five).end.fault, DeviceFault::kNoExactProfile);
}

TEST(TuneDeviceTest, StopIsNoticedBeforeAndInsideTheBenchmark) {
  CudaContext ctx(0);
  std::atomic<bool> running{false};
  EXPECT_EQ(auto_tune(ctx, running, TuneSettings{}).end.fault, DeviceFault::kInterrupted);

  // With the real window, only a stop noticed inside the loop can end the benchmark early.
  running = true;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = false;
  });
  double rate = -1.0;
  const DeviceResult end = benchmark(ctx, {0, 0}, running, TuneSettings{}, rate);
  stopper.join();
  EXPECT_EQ(end.fault, DeviceFault::kInterrupted);
  EXPECT_EQ(rate, -1.0);
}

// The program's own settings: six checks and six benchmarks of at least 0.6 s each.
TEST(TuneDeviceTest, FullTuneWithDefaults) {
#if defined(TAVO_SANITIZED_BUILD)
  GTEST_SKIP() << "instrumented kernels need many minutes for the full-size benchmark launches; "
                  "the optimised build runs this test";
#endif
  CudaContext ctx(0);
  std::atomic<bool> running{true};
  const auto t0 = std::chrono::steady_clock::now();
  const TuneResult r = auto_tune(ctx, running, TuneSettings{});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(testing::ok(r.end));
  EXPECT_GE(seconds, 6 * 0.6);
  EXPECT_EQ(r.batch_size, batch_size_for(r.rate, granularity(r.choice.profile)));
  std::printf("full tune: %.1f s, %s, batch %u\n", seconds,
              tuned_status(r.choice.profile, r.rate).c_str(), r.batch_size);
}

}  // namespace
}  // namespace tavo
