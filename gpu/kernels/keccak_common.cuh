// Keccak-f[1600] geometry as the device code uses it: the rho offset and the pi destination of
// every lane, as constexpr functions so that, once the round loops are unrolled, every rotation
// amount and lane position is a compile-time constant and the whole state stays in registers.
// Lanes are numbered x + 5y. The rho offsets are work/keccak.h's table itself; the pi formula is
// checked against work/keccak.h's at compile time. Stateless; usable from any thread.
#pragma once

#include <cstdint>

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

}  // namespace dev
