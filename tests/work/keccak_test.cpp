#include "work/keccak.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/work/sha3_vectors.h"
#include "tests/work/test_bytes.h"

namespace tavo::keccak {
namespace {

// A plain SHA3-256 sponge over the reference permutation, so that the permutation the device code
// is modelled on is checked against the published vectors without OpenSSL.
std::vector<std::uint8_t> reference_sha3_256(const std::vector<std::uint8_t>& msg) {
  std::vector<std::uint8_t> padded = msg;
  padded.push_back(0x06);
  while (padded.size() % kSha3_256RateBytes != 0) padded.push_back(0x00);
  padded.back() |= 0x80;

  std::uint64_t state[kLanes] = {};
  for (std::size_t block = 0; block < padded.size(); block += kSha3_256RateBytes) {
    for (std::size_t i = 0; i < kSha3_256RateBytes; ++i) {
      state[i / 8] ^= static_cast<std::uint64_t>(padded[block + i]) << (8 * (i % 8));
    }
    keccak_f1600(state);
  }
  std::vector<std::uint8_t> digest(32);
  for (std::size_t i = 0; i < 32; ++i) {
    digest[i] = static_cast<std::uint8_t>(state[i / 8] >> (8 * (i % 8)));
  }
  return digest;
}

TEST(KeccakReference, KnownAnswerVectors) {
  const auto vectors = test::all_sha3_vectors();
  ASSERT_EQ(vectors.size(), 392u);
  for (const auto& v : vectors) {
    EXPECT_EQ(test::to_hex(reference_sha3_256(v.msg)), test::to_hex(v.md)) << v.where;
  }
}

}  // namespace
}  // namespace tavo::keccak
