// The OpenCL device context on PoCL with the real kernels: every profile and form exact across
// the 2^32 wrap against the CPU's proof of work, the widest target, two batches in flight,
// refused requests, and the waits that end early (the running flag) or give up (the wait limit).
// One context serves the whole program where a test leaves it as it found it, since building
// the program is the slow part.
#include "gpu/opencl/cl_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/gpu/backend_fixture.h"

namespace {

using tavo::DeviceContext;
using tavo::DeviceFault;
using tavo::DeviceResult;
using tavo::KernelChoice;
using tavo::testing::random_header;
using tavo::testing::reference_lane3;
using tavo::testing::spread_bits;

constexpr std::uint64_t kEverything = ~std::uint64_t{0};
constexpr int kInterleaved = 1;
// PoCL compiles a kernel for its CPU at the first launch, not at the build: cold, with other
// test programs compiling beside it on two cores, that takes longer than a card's startup limit.
constexpr std::chrono::minutes kPoclWaitLimit{10};

std::unique_ptr<DeviceContext> open_pocl_context() {
  std::unique_ptr<DeviceContext> context = tavo::opencl::open_context(0);
  if (context != nullptr) context->set_wait_limit(kPoclWaitLimit);
  return context;
}

// The header nonce of value k in `form`, written out independently of the context's mapping.
std::uint32_t nonce_of(int form, std::uint32_t k) {
  return form == kInterleaved ? spread_bits(k) : k;
}

class OpenClContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = open_pocl_context();
  }
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    ASSERT_NE(shared_, nullptr) << tavo::opencl::census().problem;
  }

  static DeviceContext& context() { return *shared_; }

  static std::unique_ptr<DeviceContext> shared_;
};

std::unique_ptr<DeviceContext> OpenClContextTest::shared_;

TEST_F(OpenClContextTest, TheTableHasThreeProfilesInTwoForms) {
  const tavo::KernelTable& table = context().kernels();
  EXPECT_EQ(table.profiles, 3);
  EXPECT_EQ(table.forms, 2);
  const std::uint32_t per_item[] = {1, 2, 4};
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(table.granularity({p, 0}), per_item[p] * 256) << p;
    EXPECT_EQ(table.granularity({p, 1}), per_item[p] * 256) << p;
    EXPECT_EQ(table.order({p, 0}), tavo::NonceOrder::kPlain) << p;
    EXPECT_EQ(table.order({p, 1}), tavo::NonceOrder::kSpread) << p;
  }
  EXPECT_FALSE(table.time_every_form);   // PoCL's device is a CPU
}

class ProfileFormTest : public OpenClContextTest,
                        public ::testing::WithParamInterface<std::tuple<int, int>> {
 protected:
  KernelChoice choice() const { return {std::get<0>(GetParam()), std::get<1>(GetParam())}; }
  int form() const { return choice().form; }
  std::uint32_t granularity() const { return context().kernels().granularity(choice()); }
};

// What a candidate must pass: the halves form tests lane 3 <= target64; the interleaved form
// tests the leading zero bits of target64 (a coarser test the host finishes).
bool passes(int form, std::uint64_t lane3, std::uint64_t target64) {
  if (form != kInterleaved) return lane3 <= target64;
  const int z = std::countl_zero(target64);
  return z == 0 || (z < 64 ? (lane3 >> (64 - z)) == 0 : lane3 == 0);
}

// Each kernel against the CPU's proof of work, on batches of two granules centred on the wrap of
// the 32-bit value: the lanes of the check; a search whose target passes a handful of values,
// which must report exactly the CPU's candidates as header nonces with the slots past them
// clear; and the widest target, where the count runs past the 63 slots and they hold distinct
// nonces of the batch.
TEST_P(ProfileFormTest, ExactAcrossTheWrap) {
  const std::uint32_t count = 2 * granularity();
  const std::uint32_t base = 0u - granularity();
  const tavo::Header header = random_header(11 + choice().profile);
  std::vector<std::uint32_t> nonces(count);
  std::vector<std::uint64_t> expected_lanes(count);
  for (std::uint32_t j = 0; j < count; ++j) {
    nonces[j] = nonce_of(form(), base + j);
    expected_lanes[j] = reference_lane3(header, nonces[j]);
  }

  std::vector<std::uint64_t> lanes(count);
  const DeviceResult checked =
      context().check(choice(), make_djob(header, 0, base), count, lanes.data());
  ASSERT_TRUE(checked.ok()) << checked.text;
  for (std::uint32_t j = 0; j < count; ++j) {
    ASSERT_EQ(lanes[j], expected_lanes[j]) << "value " << j << ", nonce " << nonces[j];
  }

  std::vector<std::uint64_t> sorted = expected_lanes;
  std::sort(sorted.begin(), sorted.end());
  for (const std::uint64_t target64 : {sorted[9], std::uint64_t{0}}) {
    SCOPED_TRACE(::testing::Message() << "target64 " << target64);
    std::multiset<std::uint32_t> expected;
    for (std::uint32_t j = 0; j < count; ++j) {
      if (passes(form(), expected_lanes[j], target64)) expected.insert(nonces[j]);
    }
    ASSERT_LE(expected.size(), 63u) << "another seed: too many candidates to compare";
    if (form() != kInterleaved && target64 != 0) {
      ASSERT_EQ(expected.size(), 10u);
    }
    DRes res;
    const DeviceResult done =
        context().launch_and_collect(choice(), make_djob(header, target64, base), count, res);
    ASSERT_TRUE(done.ok()) << done.text;
    ASSERT_EQ(res.count, expected.size());
    EXPECT_EQ(std::multiset<std::uint32_t>(res.nonce, res.nonce + res.count), expected);
    for (std::uint32_t i = res.count; i < kResultSlots; ++i) EXPECT_EQ(res.nonce[i], 0u) << i;
  }

  DRes res;
  const DeviceResult done =
      context().launch_and_collect(choice(), make_djob(header, kEverything, base), count, res);
  ASSERT_TRUE(done.ok()) << done.text;
  EXPECT_EQ(res.count, count);
  const std::set<std::uint32_t> reported(res.nonce, res.nonce + kResultSlots);
  EXPECT_EQ(reported.size(), kResultSlots);
  const std::set<std::uint32_t> batch(nonces.begin(), nonces.end());
  for (std::uint32_t nonce : reported) EXPECT_EQ(batch.count(nonce), 1u) << nonce;
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, ProfileFormTest,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(0, 1)),
                         [](const auto& info) {
                           return "profile" + std::to_string(std::get<0>(info.param) + 1) +
                                  (std::get<1>(info.param) == kInterleaved ? "_interleaved"
                                                                           : "_halves");
                         });

// Two batches of different forms in flight: each comes back from its own slot, in launch order,
// the interleaved one's counter values as header nonces; a third waits for a collect.
TEST_F(OpenClContextTest, TwoBatchesInFlightComeBackInLaunchOrder) {
  const KernelChoice interleaved{2, 1};
  const KernelChoice halves{0, 0};
  const std::uint32_t il_base = 0x00010000u;
  const std::uint32_t il_count = 1024;
  const std::uint32_t base = 0x80000000u;
  const DJob job = make_djob(random_header(3), kEverything, 0);
  DJob first = job;
  first.nonce_base = il_base;
  DJob second = job;
  second.nonce_base = base;
  ASSERT_TRUE(context().launch(interleaved, first, il_count).ok());
  ASSERT_TRUE(context().launch(halves, second, 512).ok());
  DJob third = job;
  third.nonce_base = 0x40000000u;
  EXPECT_EQ(context().launch(halves, third, 256).fault, DeviceFault::kBadRequest);

  std::set<std::uint32_t> il_nonces;
  for (std::uint32_t j = 0; j < il_count; ++j) il_nonces.insert(spread_bits(il_base + j));
  DRes res;
  ASSERT_TRUE(context().collect(res).ok());
  EXPECT_EQ(res.count, il_count);
  for (std::uint32_t i = 0; i < kResultSlots; ++i) EXPECT_EQ(il_nonces.count(res.nonce[i]), 1u);

  // The freed slot takes the third batch while the second is still owed.
  ASSERT_TRUE(context().launch(halves, third, 256).ok());
  ASSERT_TRUE(context().collect(res).ok());
  EXPECT_EQ(res.count, 512u);
  for (std::uint32_t i = 0; i < kResultSlots; ++i) {
    EXPECT_GE(res.nonce[i], base);
    EXPECT_LT(res.nonce[i], base + 512);
  }
  ASSERT_TRUE(context().collect(res).ok());
  EXPECT_EQ(res.count, 256u);
  for (std::uint32_t i = 0; i < kResultSlots; ++i) {
    EXPECT_GE(res.nonce[i], third.nonce_base);
    EXPECT_LT(res.nonce[i], third.nonce_base + 256);
  }
  EXPECT_EQ(context().collect(res).fault, DeviceFault::kBadRequest);
}

// A refused request changes nothing: no batch is queued, `out` and the lanes stay untouched, and
// the next good batch comes back as its own.
TEST_F(OpenClContextTest, BadRequestsChangeNothing) {
  struct Case {
    KernelChoice choice;
    std::uint32_t count;
  } const refused[] = {
      {{0, 0}, 0},      {{0, 0}, 1000},  {{1, 0}, 256},    {{2, 1}, 1024 + 512},
      {{-1, 0}, 256},   {{3, 0}, 1024},  {{0, 2}, 256},    {{0, -1}, 256},
  };
  const DJob job = make_djob(random_header(8), kEverything, 0x1000);
  std::vector<std::uint64_t> lanes(4096, 7);
  DRes res;
  res.count = 12345;
  for (const Case& c : refused) {
    SCOPED_TRACE(::testing::Message() << c.choice.profile << "/" << c.choice.form << " x "
                                      << c.count);
    EXPECT_EQ(context().launch(c.choice, job, c.count).fault, DeviceFault::kBadRequest);
    EXPECT_EQ(context().check(c.choice, job, c.count, lanes.data()).fault,
              DeviceFault::kBadRequest);
    const DeviceResult nothing = context().collect(res);
    EXPECT_EQ(nothing.fault, DeviceFault::kBadRequest);
    EXPECT_EQ(res.count, 12345u);
  }
  EXPECT_EQ(context().check({0, 0}, job, 256, nullptr).fault, DeviceFault::kBadRequest);
  EXPECT_EQ(std::count(lanes.begin(), lanes.end(), 7u), 4096);

  // A batch in flight: any check is refused and leaves the batch alone.
  ASSERT_TRUE(context().launch({0, 0}, job, 256).ok());
  EXPECT_EQ(context().check({0, 0}, job, 256, lanes.data()).fault, DeviceFault::kBadRequest);
  ASSERT_TRUE(context().collect(res).ok());
  EXPECT_EQ(res.count, 256u);
  EXPECT_GE(res.nonce[0], 0x1000u);
  EXPECT_LT(res.nonce[0], 0x1000u + 256);
  EXPECT_EQ(context().collect(res).fault, DeviceFault::kBadRequest);
}

// Batches that PoCL takes a while over (about a microsecond a value on two cores), for the
// waits below: far longer than the calls between a launch and its collect, and ten times the
// wait limit of the hung card.
constexpr KernelChoice kLongChoice{2, 0};
constexpr std::uint32_t kLongCount = 1u << 18;
constexpr std::uint32_t kHangingCount = 1u << 21;

// With the running flag down, collect ends at once without the batch, which stays owed: raised
// again, the same batch comes back.
TEST_F(OpenClContextTest, ALoweredRunningFlagEndsTheWaitAndKeepsTheBatch) {
  auto own = open_pocl_context();
  ASSERT_NE(own, nullptr);
  std::atomic<bool> running{true};
  own->set_running_flag(&running);
  ASSERT_TRUE(own->launch(kLongChoice, make_djob(random_header(4), kEverything, 0), kLongCount)
                  .ok());
  running.store(false);
  DRes res;
  const DeviceResult stopped = own->collect(res);
  EXPECT_EQ(stopped.fault, DeviceFault::kInterrupted);
  EXPECT_EQ(stopped.text, "interrupted: the miner is stopping");
  running.store(true);
  const DeviceResult collected = own->collect(res);
  ASSERT_TRUE(collected.ok()) << collected.text;
  EXPECT_EQ(res.count, kLongCount);
}

// Past the wait limit the card counts as hung: every later call says so, and the context keeps
// what the runtime may still use when it goes.
TEST_F(OpenClContextTest, AWaitPastTheLimitHangsTheContextForGood) {
  auto own = open_pocl_context();
  ASSERT_NE(own, nullptr);
  own->set_wait_limit(std::chrono::milliseconds(200));
  const DJob job = make_djob(random_header(4), kEverything, 0);
  ASSERT_TRUE(own->launch(kLongChoice, job, kHangingCount).ok());
  DRes res;
  const DeviceResult hung = own->collect(res);
  EXPECT_EQ(hung.fault, DeviceFault::kHung);
  EXPECT_EQ(hung.text,
            "the card stopped responding: work it was given did not complete within 0.2 s");
  std::vector<std::uint64_t> lanes(256);
  EXPECT_EQ(own->launch({0, 0}, job, 256).fault, DeviceFault::kHung);
  EXPECT_EQ(own->collect(res).fault, DeviceFault::kHung);
  EXPECT_EQ(own->check({0, 0}, job, 256, lanes.data()).fault, DeviceFault::kHung);
}

}  // namespace
