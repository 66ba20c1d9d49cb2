// The halves form of the hash: digest lane 3 of one nonce with every 64-bit Keccak lane held as
// its low and high 32-bit word (uint2 .x and .y). GPUs of AMD and Intel compute in 32-bit words;
// a 64-bit rotation by a constant is then two funnel shifts of the halves (v_alignbit_b32 on AMD)
// and chi one bit select and one XOR per word.
//
// The work is split as in the CUDA plain kernels (gpu/kernels/keccak_plain.cuh):
//  - halves_setup, once per work-item: everything of round 0 up to pi that the nonce does not
//    reach (14 lanes), and the nonce-free values the other 11 lanes are made from;
//  - halves_lane3, per nonce: those 11 lanes, the rest of round 0, rounds 1..22 and of round 23
//    only what lane 3 needs.
// The nonce is the high half of lane (0, 2). Through theta it reaches that lane, column 0's
// parity and so theta's words for column 1 (the parity itself) and column 4 (the parity turned
// by one): lane (0, 2) and the lanes of columns 1 and 4 are the ones computed per nonce.
//
// Every loop has a constant trip count and is unrolled, and rounds 1..22 are written out
// (KECCAK_ROUNDS_1_TO_22), so lane numbers, rotation amounts and round constants are constants
// and the state lives in registers. Requires keccak_tables.cl and keccak_common.cl before it.
// Pure functions on private data.

// rotl of the 64-bit lane v by n, n a constant 0..63. Written as shifts of the halves so that
// LLVM forms funnel shifts from them.
TAVO_INLINE uint2 halves_rotl(uint2 v, uint n) {
  if (n >= 32) {
    v = v.yx;
    n -= 32;
  }
  if (n == 0) return v;
  return (uint2)((v.x << n) | (v.y >> (32 - n)), (v.y << n) | (v.x >> (32 - n)));
}

// Theta's effect on column x: the parity of column x - 1 and that of column x + 1 turned by one.
TAVO_INLINE uint2 halves_theta_word(const uint2* c, int x) {
  return c[(x + 4) % 5] ^ halves_rotl(c[(x + 1) % 5], 1);
}

// One whole round, a -> out, worked through row by row of the result: each row's five lanes go
// through theta, rho and pi and straight into chi, so only one row of the permuted state is live.
TAVO_INLINE void halves_round(const uint2* a, uint2* out, ulong rc) {
  uint2 c[5];
  keccak_parities(a, c);
#pragma unroll
  for (int row = 0; row < 5; ++row) {
    uint2 b[5];
#pragma unroll
    for (int col = 0; col < 5; ++col) {
      const int x = (col + 3 * row) % 5;   // pi moves lane (x, col) to (col, row)
      b[col] = halves_rotl(a[KECCAK_LANE(x, col)] ^ halves_theta_word(c, x),
                           keccak_rho[KECCAK_LANE(x, col)]);
    }
#pragma unroll
    for (int col = 0; col < 5; ++col) {
      out[KECCAK_LANE(col, row)] = keccak_chi(b[col], b[(col + 1) % 5], b[(col + 2) % 5]);
    }
  }
  out[0] ^= lane_from_word(rc);
}

// Lane (3, 0) after the last round. chi needs row 0 after pi, which comes from the diagonal lanes
// (0, 0), (3, 3) and (4, 4) after theta and rho; iota touches lane 0 only and is left out.
TAVO_INLINE uint2 halves_last_round_lane3(const uint2* a) {
  uint2 c[5];
  keccak_parities(a, c);
  const uint2 b0 = a[KECCAK_LANE(0, 0)] ^ halves_theta_word(c, 0);
  const uint2 b3 = halves_rotl(a[KECCAK_LANE(3, 3)] ^ halves_theta_word(c, 3),
                               keccak_rho[KECCAK_LANE(3, 3)]);
  const uint2 b4 = halves_rotl(a[KECCAK_LANE(4, 4)] ^ halves_theta_word(c, 4),
                               keccak_rho[KECCAK_LANE(4, 4)]);
  return keccak_chi(b3, b4, b0);
}

// What the nonces of one job share: round 0 of the padded block with the nonce bits zero. Held
// and computed in 64-bit words, as the CUDA kernels do: on gfx1030 that saved about 80
// instructions per nonce against the same set-up in halves, and with four nonces per work-item
// 33 vector registers, without which gfx1100 spilled.
typedef struct {
  ulong b[25];       // after theta, rho and pi; only the 14 lanes the nonce does not reach
  ulong theta02;     // lane (0, 2) after theta; the nonce changes its high half
  ulong theta1[5];   // column 1 after theta; the nonce changes every high half
  ulong c0;          // column 0's parity; the nonce changes its high half
  ulong c3;          // column 3's parity
  ulong msg4[2];     // lanes (4, 0) and (4, 1) of the block; the rest of column 4 is zero
} halves_base;

// Theta's effect on column x, from the column parities c, in 64-bit words.
TAVO_INLINE ulong halves_setup_theta_word(const ulong* c, int x) {
  return c[(x + 4) % 5] ^ rotate(c[(x + 1) % 5], 1UL);
}

TAVO_INLINE void halves_setup(__constant const ulong* job, halves_base* base) {
  // Lanes 0..10 of the block are the message words, with lane 10's high half, the nonce's
  // place, read as zero whatever the job holds there. Past the message the block holds the
  // padding: lane 11 = 0x06 (SHA-3's domain bits and the first padding bit) and lane 16 = 2^63
  // (the last padding bit); its other lanes are zero.
  ulong a[11];
#pragma unroll
  for (int i = 0; i < 11; ++i) a[i] = job[i];
#pragma unroll
  for (int i = 0; i < 25; ++i) base->b[i] = 0UL;   // the 11 lanes left are set per nonce
  a[10] &= 0xFFFFFFFFUL;
  ulong c[5];
  c[0] = a[0] ^ a[5] ^ a[10];
  c[1] = a[1] ^ a[6] ^ 0x8000000000000006UL;
  c[2] = a[2] ^ a[7];
  c[3] = a[3] ^ a[8];
  c[4] = a[4] ^ a[9];
  // Columns 0, 2 and 3 hold message words in rows 0 and 1 only, and lane (0, 2).
#pragma unroll
  for (int x = 0; x < 4; ++x) {
    if (x == 1) continue;
    const ulong d = halves_setup_theta_word(c, x);
#pragma unroll
    for (int y = 0; y < 5; ++y) {
      if (x == 0 && y == 2) continue;
      const ulong lane = y < 2 ? a[KECCAK_LANE(x, y)] : 0UL;
      base->b[KECCAK_PI(x, y)] = rotate(lane ^ d, (ulong)keccak_rho[KECCAK_LANE(x, y)]);
    }
  }
  base->theta02 = a[10] ^ halves_setup_theta_word(c, 0);
  // Column 1: lanes 1 and 6 from the message, 11 and 16 the padding, 21 zero.
  const ulong d1 = halves_setup_theta_word(c, 1);
  base->theta1[0] = a[1] ^ d1;
  base->theta1[1] = a[6] ^ d1;
  base->theta1[2] = 0x06UL ^ d1;
  base->theta1[3] = 0x8000000000000000UL ^ d1;
  base->theta1[4] = d1;
  base->c0 = c[0];
  base->c3 = c[3];
  base->msg4[0] = a[4];
  base->msg4[1] = a[9];
}

// Round 0 after theta, rho and pi for `nonce`: the fixed lanes from the base, the 11 lanes the
// nonce reaches computed here.
TAVO_INLINE void halves_round0_lanes(const halves_base* base, uint nonce, uint2* b) {
#pragma unroll
  for (int i = 0; i < 25; ++i) b[i] = lane_from_word(base->b[i]);
  uint2 v = lane_from_word(base->theta02);
  v.y ^= nonce;
  b[KECCAK_PI(0, 2)] = halves_rotl(v, keccak_rho[KECCAK_LANE(0, 2)]);
#pragma unroll
  for (int y = 0; y < 5; ++y) {
    v = lane_from_word(base->theta1[y]);
    v.y ^= nonce;
    b[KECCAK_PI(1, y)] = halves_rotl(v, keccak_rho[KECCAK_LANE(1, y)]);
  }
  uint2 c0 = lane_from_word(base->c0);
  c0.y ^= nonce;
  const uint2 d4 = lane_from_word(base->c3) ^ halves_rotl(c0, 1);
#pragma unroll
  for (int y = 0; y < 5; ++y) {
    const uint2 lane = y < 2 ? lane_from_word(base->msg4[y]) ^ d4 : d4;
    b[KECCAK_PI(4, y)] = halves_rotl(lane, keccak_rho[KECCAK_LANE(4, y)]);
  }
}

// Digest lane 3 (work/pow.h digest_lane3) of the job's message carrying `nonce`.
TAVO_INLINE ulong halves_lane3(const halves_base* base, uint nonce) {
  uint2 b[25];
  halves_round0_lanes(base, nonce, b);
  uint2 a[25];
  keccak_chi_iota(b, a, keccak_rc[0]);
  KECCAK_ROUNDS_1_TO_22(halves_round, keccak_rc, a, b);
  return word_from_lane(halves_last_round_lane3(a));
}
