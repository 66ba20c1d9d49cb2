// Keccak-f[1600] geometry as the device code uses it: the rho offset and the pi destination of
// every lane, as constexpr functions so that, once the round loops are unrolled, every rotation
// amount and lane position is a compile-time constant and the whole state stays in registers.
// Lanes are numbered x + 5y. The rho offsets are work/keccak.h's table itself; the pi formula is
// checked against work/keccak.h's at compile time. Also the rotations in both forms (tavo::Rot).
// Requires device_compat.h. Stateless; usable from any thread.
#pragma once

#include <cstdint>

#include "gpu/profiles.h"
#include "work/keccak.h"

namespace dev {

struct RhoTable {
  int offset[25];
};

// Device code cannot read a host array at run time. Copied here during compilation, the offsets
// become constants of the device function that asks for them.
__host__ __device__ constexpr RhoTable rho_table() {
  RhoTable table{};
  for (int i = 0; i < 25; ++i) table.offset[i] = static_cast<int>(tavo::keccak::kRhoOffsets[i]);
  return table;
}

// Rotation offset of lane (x, y) in the rho step.
__host__ __device__ constexpr int rho(int x, int y) {
  constexpr RhoTable kTable = rho_table();
  return kTable.offset[x + 5 * y];
}

// Where pi moves lane (x, y): to (y, 2x + 3y).
__host__ __device__ constexpr int pi_index(int x, int y) { return y + 5 * ((2 * x + 3 * y) % 5); }

constexpr bool same_pi_as_host() {
  for (int i = 0; i < 25; ++i) {
    if (pi_index(i % 5, i / 5) != tavo::keccak::pi_target(i % 5, i / 5)) return false;
  }
  return true;
}
static_assert(same_pi_as_host());

// rotl(v, n) for a constant n. The multiply form: with m = 2^n, v * m holds the bits that stay in
// the word and the high half of the 64-bit product the bits that wrap around; having no bit in
// common, their sum is the rotation, computed by IMAD and IMAD.HI on the FMA pipe.
template <tavo::Rot R>
__device__ __forceinline__ std::uint32_t rotl32(std::uint32_t v, int n) {
  if constexpr (R == tavo::Rot::kMultiply) {
    if (n % 32 == 0) return v;
    const std::uint32_t m = tavo_device::pow2(n % 32);
    return v * m + __umulhi(v, m);
  } else {
    return tavo_device::rotl32(v, n);
  }
}

// rotl((hi << 32) | lo, n) for a constant n, 0 < n < 64, from its halves.
template <tavo::Rot R>
__device__ __forceinline__ std::uint64_t rotl64_halves(std::uint32_t lo, std::uint32_t hi, int n) {
  if constexpr (R == tavo::Rot::kMultiply) {
    if (n >= 32) {
      const std::uint32_t t = lo;
      lo = hi;
      hi = t;
      n -= 32;
    }
    if (n == 0) return (std::uint64_t{hi} << 32) | lo;
    const std::uint32_t m = tavo_device::pow2(n);
    return (std::uint64_t{hi * m + __umulhi(lo, m)} << 32) | (lo * m + __umulhi(hi, m));
  } else {
    return tavo_device::rotl64_halves(lo, hi, n);
  }
}

}  // namespace dev
