// The plain kernels' hash: digest lane 3 of one nonce with every Keccak lane held as one 64-bit
// value. Split in two so that the per-nonce work is small:
//  - plain::Base, once per thread: the column parities of the block's fixed part (nonce bits
//    zero) and, from them, the 14 lanes of round 0 after theta, rho and pi that the nonce does
//    not reach, plus the nonce-free halves of the others;
//  - plain::lane3, per nonce: the 11 lanes the nonce reaches, round 0's chi and iota, rounds
//    1..22 and as much of round 23 as lane 3 needs.
// The nonce sits in the upper half of lane (0, 2). Through theta it reaches that lane, the column
// parity c[0] and through it theta's words for columns 1 (c[0] itself) and 4 (c[0] rotated by
// one), so lane (0, 2) and the lanes of columns 1 and 4 are computed per nonce, straight from the
// message and the base's parities. All rounds are unrolled. Requires d_rc (defined before this
// header is included). Pure device functions; a Base refers to the job it was built from, which
// must outlive it.
#pragma once

#include <cstdint>
#include <cstring>

#include "gpu/djob.h"
#include "gpu/kernels/keccak_common.cuh"

namespace plain {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

__device__ __forceinline__ u32 lo32(u64 v) { return static_cast<u32>(v); }
__device__ __forceinline__ u32 hi32(u64 v) { return static_cast<u32>(v >> 32); }

// Rotation by a constant 0..63 (funnel form: two funnel shifts on the GPU, a vector rotate on
// the CPU).
template <tavo::Rot R>
__device__ __forceinline__ u64 rotl64(u64 v, int n) {
  if constexpr (R == tavo::Rot::kMultiply) {
    return n % 64 == 0 ? v : dev::rotl64_halves<R>(lo32(v), hi32(v), n % 64);
  } else {
    return (v << (n & 63)) | (v >> ((64 - n) & 63));
  }
}

// chi of one round (row by row), then iota.
__device__ __forceinline__ void chi_iota(const u64 (&b)[25], u64 (&a)[25], u64 rc) {
  TAVO_UNROLL
  for (int y = 0; y < 5; ++y) {
    TAVO_UNROLL
    for (int x = 0; x < 5; ++x) {
      a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    }
  }
  a[0] ^= rc;
}

// One whole round, a -> out, worked through row by row of the result: each row's five lanes go
// through theta, rho and pi and straight into chi, so that only one row of the permuted state is
// live at a time (the CPU's vector registers hold a state but hardly two).
template <tavo::Rot R>
__device__ __forceinline__ void full_round(const u64 (&a)[25], u64 (&out)[25], u64 rc) {
  u64 c[5];
  TAVO_UNROLL
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  TAVO_UNROLL
  for (int row = 0; row < 5; ++row) {
    u64 b[5];
    TAVO_UNROLL
    for (int col = 0; col < 5; ++col) {
      const int x = (col + 3 * row) % 5;   // pi moves lane (x, col) to (col, row)
      b[col] = rotl64<R>(
          tavo_device::xor3(a[x + 5 * col], c[(x + 4) % 5], rotl64<R>(c[(x + 1) % 5], 1)),
          dev::rho(x, col));
    }
    TAVO_UNROLL
    for (int col = 0; col < 5; ++col) out[col + 5 * row] = b[col] ^ (~b[(col + 1) % 5] & b[(col + 2) % 5]);
  }
  out[0] ^= rc;
}

// Lane (3, 0) after the last round: chi needs row 0 after pi, i.e. the diagonal lanes (0, 0),
// (3, 3) and (4, 4) after theta and rho. iota only touches lane 0 and is left out.
template <tavo::Rot R>
__device__ __forceinline__ u64 last_round_lane3(const u64 (&a)[25]) {
  u64 c[5];
  TAVO_UNROLL
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  const u64 b0 = a[0] ^ c[4] ^ rotl64<R>(c[1], 1);
  const u64 b3 = rotl64<R>(a[18] ^ c[2] ^ rotl64<R>(c[4], 1), dev::rho(3, 3));
  const u64 b4 = rotl64<R>(a[24] ^ c[3] ^ rotl64<R>(c[0], 1), dev::rho(4, 4));
  return b3 ^ (~b4 & b0);
}

// Lane i (0..10) of the job's padded block as the message gives it; lane 10's upper half, the
// nonce's place, reads as zero.
__device__ __forceinline__ u64 message_lane(const DJob& job, int i) {
  u64 v;
  std::memcpy(&v, job.msg + 8 * i, 8);
  return i == 10 ? v & 0xFFFFFFFFull : v;
}

// What round 0 needs from the block's fixed part. The other non-zero lanes of the padded block
// are constants: lane 11 = 0x06 (SHA-3 domain bits and the first padding bit, byte 88) and lane 16
// = 2^63 (the last padding bit, byte 135); lanes 12..15 and 17..24 are zero.
struct Base {
  const DJob& job;
  u64 b[25] = {}; // round 0 after theta, rho, pi; only the 14 lanes the nonce does not reach
  u64 c0;         // column parity 0 with the nonce bits zero
  u64 c3;         // column parity 3
  u64 d0;         // theta's word for column 0: c[4] ^ rotl(c[1], 1)
  u64 d1;         // theta's word for column 1 with the nonce bits zero
  u32 col1_lo[5]; // low halves of column 1 after theta (the nonce only changes the high halves)
  u32 lane02_lo;  // low half of lane (0, 2) after theta

  // The set-up runs once per thread, so it keeps the funnel form whatever the per-nonce work uses.
  __device__ __forceinline__ static u64 rotl_once(u64 v, int n) {
    return rotl64<tavo::Rot::kFunnel>(v, n);
  }

  __device__ __forceinline__ explicit Base(const DJob& j) : job(j) {
    u64 a[11];
    TAVO_UNROLL
    for (int i = 0; i < 11; ++i) a[i] = message_lane(job, i);
    u64 c[5];
    c[0] = a[0] ^ a[5] ^ a[10];
    c[1] = a[1] ^ a[6] ^ 0x8000000000000006ull;   // lanes 11 and 16
    c[2] = a[2] ^ a[7];
    c[3] = a[3] ^ a[8];
    c[4] = a[4] ^ a[9];
    c0 = c[0];
    c3 = c[3];
    d0 = c[4] ^ rotl_once(c[1], 1);
    d1 = c[0] ^ rotl_once(c[2], 1);
    const u64 d[4] = {d0, d1, c[1] ^ rotl_once(c[3], 1), c[2] ^ rotl_once(c[4], 1)};
    // Columns 0, 2 and 3 hold message words in rows 0 and 1 only (and lane (0, 2), done per
    // nonce).
    TAVO_UNROLL
    for (int x = 0; x < 4; ++x) {
      if (x == 1) continue;
      TAVO_UNROLL
      for (int y = 0; y < 5; ++y) {
        if (x == 0 && y == 2) continue;
        const u64 lane = y < 2 ? a[x + 5 * y] : 0;
        b[dev::pi_index(x, y)] = rotl_once(lane ^ d[x], dev::rho(x, y));
      }
    }
    // Column 1: lanes 1, 6, 11 (0x06 in the low half), 16 (high half only) and 21 (zero).
    const u32 d1_lo = lo32(d1);
    col1_lo[0] = lo32(a[1]) ^ d1_lo;
    col1_lo[1] = lo32(a[6]) ^ d1_lo;
    col1_lo[2] = 0x06u ^ d1_lo;
    col1_lo[3] = d1_lo;
    col1_lo[4] = d1_lo;
    lane02_lo = lo32(a[10]) ^ lo32(d0);
  }
};

// Round 0 after theta, rho and pi for `nonce`: the 14 fixed lanes from the base, the 11 lanes the
// nonce reaches computed here.
template <tavo::Rot R>
__device__ __forceinline__ void round0_lanes(const Base& base, u32 nonce, u64 (&b)[25]) {
  TAVO_UNROLL
  for (int i = 0; i < 25; ++i) b[i] = base.b[i];
  // Lane (0, 2): the nonce is its high half.
  b[dev::pi_index(0, 2)] =
      dev::rotl64_halves<R>(base.lane02_lo, nonce ^ hi32(base.d0), dev::rho(0, 2));
  // Column 1: theta's word changes by the nonce in its high half.
  const u32 d1_hi = hi32(base.d1) ^ nonce;
  const u32 col1_hi[5] = {hi32(message_lane(base.job, 1)) ^ d1_hi,
                          hi32(message_lane(base.job, 6)) ^ d1_hi, d1_hi, 0x80000000u ^ d1_hi,
                          d1_hi};
  TAVO_UNROLL
  for (int y = 0; y < 5; ++y) {
    b[dev::pi_index(1, y)] = dev::rotl64_halves<R>(base.col1_lo[y], col1_hi[y], dev::rho(1, y));
  }
  // Column 4: theta's word is c[3] ^ rotl(c[0], 1), and c[0] changes by the nonce in its high
  // half. Lanes 4 and 9 hold message words, 14, 19 and 24 are zero.
  const u64 c0 = (u64{hi32(base.c0) ^ nonce} << 32) | lo32(base.c0);
  const u64 d4 = base.c3 ^ rotl64<R>(c0, 1);
  TAVO_UNROLL
  for (int y = 0; y < 5; ++y) {
    const u64 lane = y < 2 ? message_lane(base.job, 4 + 5 * y) : 0;
    b[dev::pi_index(4, y)] = rotl64<R>(lane ^ d4, dev::rho(4, y));
  }
}

// digest_lane3 of the job's message carrying `nonce`.
template <tavo::Rot R>
__device__ __forceinline__ u64 lane3(const Base& base, u32 nonce) {
  u64 b[25];
  round0_lanes<R>(base, nonce, b);
  u64 a[25];
  chi_iota(b, a, d_rc[0]);
  TAVO_UNROLL
  for (int round = 1; round < 23; ++round) {
    full_round<R>(a, b, d_rc[round]);
    TAVO_UNROLL
    for (int i = 0; i < 25; ++i) a[i] = b[i];
  }
  return last_round_lane3<R>(a);
}

}  // namespace plain
