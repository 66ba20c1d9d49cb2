// The CUDA device context's bookkeeping: request rules, slots and their order, lazy creation, the
// check buffer's growth, and releasing exactly what was created. The cpu flavour counts the CPU
// stand-in's runtime calls and live objects; on the cuda flavour those cases are left out and the
// rest needs a GPU.
#include "gpu/cuda_context.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "gpu/profiles.h"
#include "tests/gpu/backend_fixture.h"

#if defined(TAVO_CUDA_CPU)
#include "platform/cuda_runtime_cpu_testing.h"
#endif

namespace {

using tavo::CudaContext;
using tavo::DeviceFault;
using tavo::KernelChoice;
using tavo::testing::ok;
using tavo::granularity;
using tavo::testing::random_header;
using tavo::testing::reference_nonce;

constexpr std::uint64_t kEverything = ~std::uint64_t{0};

class CudaContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(TAVO_CUDA_CPU)
    ASSERT_TRUE(tavo_cpu::configure(1, ""));
#endif
    if (tavo::device_count() == 0) GTEST_SKIP() << "no device";
  }

  DJob job(std::uint64_t target64, std::uint32_t base) const {
    return make_djob(random_header(21), target64, base);
  }
};

// Nothing a refused request asks for may happen: no batch in flight afterwards, no counter moved.
TEST_F(CudaContextTest, BadRequestsChangeNothing) {
  CudaContext context(0);
  struct Case {
    int profile;
    std::uint32_t count;
  } const refused[] = {{0, 0}, {0, 1000}, {3, 4096}, {5, 32768 + 1024}, {-1, 1024}, {6, 1024}};
  std::vector<std::uint64_t> lanes(40000);
  const auto refused_request = [](const tavo::DeviceResult& r) {
    return r.fault == DeviceFault::kBadRequest;
  };
  for (const Case& c : refused) {
    EXPECT_TRUE(refused_request(context.launch({c.profile, 0}, job(0, 0), c.count)))
        << c.profile << " " << c.count;
    EXPECT_TRUE(refused_request(context.check({c.profile, 0}, job(0, 0), c.count, lanes.data())));
  }
  // A form outside the table is refused like a profile outside it.
  EXPECT_TRUE(refused_request(context.launch({0, 2}, job(0, 0), 1024)));
  EXPECT_TRUE(refused_request(context.launch({0, -1}, job(0, 0), 1024)));
  DRes res;
  EXPECT_TRUE(refused_request(context.collect(res)));

  // Two in flight: a third launch and any check are refused; one collect makes room again.
  const KernelChoice first{0, 0};
  ASSERT_TRUE(ok(context.launch(first, job(kEverything, 0), 1024)));
  ASSERT_TRUE(ok(context.launch({0, 1}, job(kEverything, 1024), 1024)));
  EXPECT_TRUE(refused_request(context.launch(first, job(kEverything, 2048), 1024)));
  EXPECT_TRUE(refused_request(context.check(first, job(0, 0), 1024, lanes.data())));
  ASSERT_TRUE(ok(context.collect(res)));
  EXPECT_LT(res.nonce[0], 1024u);
  ASSERT_TRUE(ok(context.launch(first, job(kEverything, 4096), 1024)));
  ASSERT_TRUE(ok(context.collect(res)));
  EXPECT_GE(res.nonce[0], 1024u);
  EXPECT_LT(res.nonce[0], 2048u);
  ASSERT_TRUE(ok(context.collect(res)));
  EXPECT_GE(res.nonce[0], 4096u);
  EXPECT_TRUE(refused_request(context.collect(res)));
  ASSERT_TRUE(ok(context.launch_and_collect(first, job(kEverything, 0), 1024, res)));
}

// Two batches of different families in flight: each comes back from its own slot, in launch
// order, with the interleaved one's counter values turned into header nonces.
TEST_F(CudaContextTest, BatchesComeBackInLaunchOrder) {
  CudaContext context(0);
  const std::uint32_t il_count = granularity(3);
  const std::uint32_t il_base = 0x00010000u;
  ASSERT_TRUE(ok(context.launch({3, 0}, job(kEverything, il_base), il_count)));
  ASSERT_TRUE(ok(context.launch({1, 1}, job(kEverything, 0x80000000u), 2048)));
  std::set<std::uint32_t> il_nonces;
  for (std::uint32_t j = 0; j < il_count; ++j) il_nonces.insert(reference_nonce(3, il_base + j));

  DRes first;
  DRes second;
  ASSERT_TRUE(ok(context.collect(first)));
  ASSERT_TRUE(ok(context.collect(second)));
  EXPECT_EQ(first.count, il_count);
  EXPECT_EQ(second.count, 2048u);
  for (std::uint32_t i = 0; i < kResultSlots; ++i) {
    EXPECT_EQ(il_nonces.count(first.nonce[i]), 1u) << first.nonce[i];
    EXPECT_GE(second.nonce[i], 0x80000000u);
    EXPECT_LT(second.nonce[i], 0x80000000u + 2048);
  }
}

TEST_F(CudaContextTest, DeviceQueriesNeverFail) {
  EXPECT_GE(tavo::device_count(), 1);
  EXPECT_NE(tavo::device_name(0), "?");
  EXPECT_GT(tavo::device_memory(0), 0u);
  for (int device : {-1, 64, 1000}) {
    EXPECT_EQ(tavo::device_name(device), "?");
    EXPECT_EQ(tavo::device_memory(device), 0u);
  }
}

TEST_F(CudaContextTest, AContextOnAMissingDeviceFailsNamingTheCall) {
  CudaContext context(tavo::device_count());
  DRes res;
  for (const tavo::DeviceResult& r : {context.launch({0, 0}, job(0, 0), 1024), context.collect(res)}) {
    EXPECT_EQ(r.fault, DeviceFault::kLaunchRefused);
    EXPECT_EQ(r.text.rfind("cudaSetDevice: ", 0), 0u) << r.text;
  }
}

#if defined(TAVO_CUDA_CPU)

TEST_F(CudaContextTest, CollectOnAFreshContextOnlySelectsTheDevice) {
  CudaContext context(0);
  const std::uint64_t calls = tavo_cpu::runtime_calls();
  const std::uint64_t selects = tavo_cpu::runtime_calls("cudaSetDevice");
  DRes res;
  res.count = 12345;
  EXPECT_EQ(context.collect(res).fault, DeviceFault::kBadRequest);
  EXPECT_EQ(res.count, 12345u);
  EXPECT_EQ(tavo_cpu::runtime_calls("cudaSetDevice"), selects + 1);
  EXPECT_EQ(tavo_cpu::runtime_calls(), calls + 1);
}

TEST_F(CudaContextTest, AContextNeverUsedCreatesAndReleasesNothing) {
  const tavo_cpu::LiveObjects before = tavo_cpu::live_objects();
  const std::uint64_t creating = tavo_cpu::runtime_calls("cudaMalloc") +
                                 tavo_cpu::runtime_calls("cudaStreamCreateWithFlags");
  const std::uint64_t releasing = tavo_cpu::runtime_calls("cudaFree") +
                                  tavo_cpu::runtime_calls("cudaStreamDestroy");
  { CudaContext context(0); }
  EXPECT_EQ(tavo_cpu::live_objects().total(), before.total());
  EXPECT_EQ(tavo_cpu::runtime_calls("cudaMalloc") +
                tavo_cpu::runtime_calls("cudaStreamCreateWithFlags"),
            creating);
  EXPECT_EQ(tavo_cpu::runtime_calls("cudaFree") + tavo_cpu::runtime_calls("cudaStreamDestroy"),
            releasing);
}

// Destroyed with a batch still in flight and a check buffer held: everything created goes.
TEST_F(CudaContextTest, DestructionReleasesEverythingItCreated) {
  const tavo_cpu::LiveObjects before = tavo_cpu::live_objects();
  {
    CudaContext context(0);
    std::vector<std::uint64_t> lanes(1024);
    ASSERT_TRUE(ok(context.check({0, 0}, job(0, 0), 1024, lanes.data())));
    ASSERT_TRUE(ok(context.launch({2, 0}, job(kEverything, 0), 4096 * 4)));
    const tavo_cpu::LiveObjects during = tavo_cpu::live_objects();
    EXPECT_EQ(during.device_buffers, before.device_buffers + 3);   // two slots, the check buffer
    EXPECT_EQ(during.host_buffers, before.host_buffers + 2);
    EXPECT_EQ(during.events, before.events + 2);
    EXPECT_EQ(during.streams, before.streams + 1);
  }
  const tavo_cpu::LiveObjects after = tavo_cpu::live_objects();
  EXPECT_EQ(after.device_buffers, before.device_buffers);
  EXPECT_EQ(after.host_buffers, before.host_buffers);
  EXPECT_EQ(after.events, before.events);
  EXPECT_EQ(after.streams, before.streams);
}

// The check buffer is allocated on the first check, reused for smaller ones, and replaced only
// when a larger check comes.
TEST_F(CudaContextTest, CheckBufferGrowsOnlyWhenNeeded) {
  CudaContext context(0);
  std::vector<std::uint64_t> lanes(8192);
  DRes res;
  ASSERT_TRUE(ok(context.launch_and_collect({0, 0}, job(0, 0), 1024, res)));
  const auto allocations = [] { return tavo_cpu::runtime_calls("cudaMalloc"); };
  const auto frees = [] { return tavo_cpu::runtime_calls("cudaFree"); };
  struct Step {
    std::uint32_t count;
    std::uint64_t new_allocations, new_frees;
  } const steps[] = {{2048, 1, 0}, {1024, 0, 0}, {2048, 0, 0}, {8192, 1, 1}, {4096, 0, 0}};
  for (const Step& step : steps) {
    const std::uint64_t a = allocations();
    const std::uint64_t f = frees();
    ASSERT_TRUE(ok(context.check({0, 0}, job(0, 0), step.count, lanes.data())));
    EXPECT_EQ(allocations() - a, step.new_allocations) << step.count;
    EXPECT_EQ(frees() - f, step.new_frees) << step.count;
  }
}

#endif  // TAVO_CUDA_CPU

}  // namespace
