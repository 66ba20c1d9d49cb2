// The interleaved reference against the 64-bit one: the lane interleaving itself, the rotation
// identity the interleaved kernels rest on, each step mapping and the whole permutation.
#include "work/keccak_il.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "work/keccak.h"

namespace tavo::keccak {
namespace {

using State64 = std::vector<std::uint64_t>;
using StateIL = std::vector<WordPair>;

StateIL to_il(const State64& a) {
  StateIL w(kLanes);
  for (int j = 0; j < kLanes; ++j) w[j] = split_lane(interleave_lane(a[j]));
  return w;
}

State64 from_il(const StateIL& w) {
  State64 a(kLanes);
  for (int j = 0; j < kLanes; ++j) a[j] = deinterleave_lane(join_lane(w[j]));
  return a;
}

State64 random_state(std::mt19937_64& rng) {
  State64 a(kLanes);
  for (auto& lane : a) lane = rng();
  return a;
}

TEST(KeccakInterleaved, WorkedExamplesAndInverse) {
  struct Case {
    std::uint64_t lane, interleaved;
  } const cases[] = {
      {3, 0x0000000100000001ULL},
      {1ULL << 62, 0x80000000ULL},
      {1ULL << 63, 0x8000000000000000ULL},
      {0x5555555555555555ULL, 0x00000000FFFFFFFFULL},
      {0xAAAAAAAAAAAAAAAAULL, 0xFFFFFFFF00000000ULL},
      {0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interleave_lane(c.lane), c.interleaved) << std::hex << c.lane;
    EXPECT_EQ(deinterleave_lane(c.interleaved), c.lane) << std::hex << c.interleaved;
  }
  std::mt19937_64 rng(1);
  for (int i = 0; i < 10000; ++i) {
    const std::uint64_t v = rng();
    ASSERT_EQ(deinterleave_lane(interleave_lane(v)), v);
    ASSERT_EQ(interleave_lane(deinterleave_lane(v)), v);
  }
}

// The identity the interleaved kernels rest on: turning a lane by n and then interleaving equals
// interleaving and then turning the two words, for every amount.
TEST(KeccakInterleaved, RotationMatchesLaneRotation) {
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> samples = {0, 1, 0x8000000000000000ULL, ~std::uint64_t{0},
                                        0xAAAAAAAAAAAAAAAAULL, 0x5555555555555555ULL};
  for (int i = 0; i < 200; ++i) samples.push_back(rng());
  for (std::uint64_t v : samples) {
    for (unsigned n = 0; n < 64; ++n) {
      const std::uint64_t expected = interleave_lane(rotl64(v, n));
      ASSERT_EQ(join_lane(rotl_il(split_lane(interleave_lane(v)), n)), expected)
          << std::hex << v << " by " << std::dec << n;
    }
  }
}

// Each interleaved step and the whole permutation equal their 64-bit counterparts seen through
// the interleaving.
TEST(KeccakInterleaved, EveryStepMatchesTheLaneReference) {
  struct Step {
    const char* name;
    std::function<void(std::uint64_t*)> lanes;
    std::function<void(WordPair*)> words;
  };
  const Step steps[] = {
      {"theta", theta, theta_il},
      {"rho_pi", rho_pi, rho_pi_il},
      {"chi", chi, chi_il},
      {"iota round 0", [](std::uint64_t* a) { iota(a, 0); }, [](WordPair* a) { iota_il(a, 0); }},
      {"iota round 23", [](std::uint64_t* a) { iota(a, 23); }, [](WordPair* a) { iota_il(a, 23); }},
      {"whole permutation", keccak_f1600, keccak_f1600_il},
  };
  std::mt19937_64 rng(5);
  for (const Step& step : steps) {
    for (int i = 0; i < 50; ++i) {
      State64 a = random_state(rng);
      StateIL w = to_il(a);
      step.lanes(a.data());
      step.words(w.data());
      ASSERT_EQ(from_il(w), a) << step.name << ", sample " << i;
    }
  }
}

// rounds_il picks up where the caller left off: the earlier rounds done step by step, the rest by
// rounds_il, give the whole permutation for every starting round.
TEST(KeccakInterleaved, RoundsFromAnyStartFinishThePermutation) {
  std::mt19937_64 rng(7);
  for (const int first : {0, 1, 12, 23, kRounds}) {
    State64 a = random_state(rng);
    StateIL w = to_il(a);
    keccak_f1600(a.data());
    for (int round = 0; round < first; ++round) {
      theta_il(w.data());
      rho_pi_il(w.data());
      chi_il(w.data());
      iota_il(w.data(), round);
    }
    rounds_il(w.data(), first);
    EXPECT_EQ(from_il(w), a) << "first round " << first;
  }
}

}  // namespace
}  // namespace tavo::keccak
