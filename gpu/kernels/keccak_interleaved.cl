// The interleaved form of the hash: digest lane 3 for one counter value k with every Keccak lane
// held as two 32-bit words, bit 2i of the lane in bit i of the even word (.x) and bit 2i + 1 in
// bit i of the odd word (.y), as in work/keccak_il.h and the CUDA il kernels. A 64-bit rotation
// is then two 32-bit rotations (by 2m: both words by m; by 2m + 1: the words swap and turn by
// m + 1 and m), and theta's rotation by one costs a single 32-bit rotation instead of two funnel
// shifts: six rotations fewer per round than the halves form.
//
// It starts from the job's round-0 state after theta, rho and pi with the nonce bits zero (the
// host's il::DJobIL, gpu/djob.h) and adds each counter value's share of it. As in the halves
// form, every loop is unrolled and the rounds are written out, so the state lives in registers.
// Requires keccak_tables.cl and keccak_common.cl before it. Pure functions on private data.

// rotl of the 64-bit lane by r, r a constant 0..63, on its interleaved words.
TAVO_INLINE uint2 il_rotl(uint2 v, uint r) {
  const uint m = r / 2;
  if (r % 2 == 0) return (uint2)(rotate(v.x, m), rotate(v.y, m));
  return (uint2)(rotate(v.y, (m + 1) % 32), rotate(v.x, m));
}

TAVO_INLINE uint2 il_theta_word(const uint2* c, int x) {
  return c[(x + 4) % 5] ^ il_rotl(c[(x + 1) % 5], 1);
}

// One whole round, a -> out, row by row of the result (see halves_round).
TAVO_INLINE void il_round(const uint2* a, uint2* out, ulong rc_il) {
  uint2 c[5];
  keccak_parities(a, c);
#pragma unroll
  for (int row = 0; row < 5; ++row) {
    uint2 b[5];
#pragma unroll
    for (int col = 0; col < 5; ++col) {
      const int x = (col + 3 * row) % 5;   // pi moves lane (x, col) to (col, row)
      b[col] = il_rotl(a[KECCAK_LANE(x, col)] ^ il_theta_word(c, x),
                       keccak_rho[KECCAK_LANE(x, col)]);
    }
#pragma unroll
    for (int col = 0; col < 5; ++col) {
      out[KECCAK_LANE(col, row)] = keccak_chi(b[col], b[(col + 1) % 5], b[(col + 2) % 5]);
    }
  }
  out[0] ^= lane_from_word(rc_il);
}

// Lane (3, 0) after the last round, from the diagonal lanes (0, 0), (3, 3), (4, 4); no iota.
TAVO_INLINE uint2 il_last_round_lane3(const uint2* a) {
  uint2 c[5];
  keccak_parities(a, c);
  const uint2 b0 = a[KECCAK_LANE(0, 0)] ^ il_theta_word(c, 0);
  const uint2 b3 =
      il_rotl(a[KECCAK_LANE(3, 3)] ^ il_theta_word(c, 3), keccak_rho[KECCAK_LANE(3, 3)]);
  const uint2 b4 =
      il_rotl(a[KECCAK_LANE(4, 4)] ^ il_theta_word(c, 4), keccak_rho[KECCAK_LANE(4, 4)]);
  return keccak_chi(b3, b4, b0);
}

// What the counter values of one job share: the host's round-0 state, read once per work-item.
typedef struct {
  uint2 b[25];   // after theta, rho and pi with the nonce bits zero
} il_base;

TAVO_INLINE void il_setup(__constant const ulong* job, il_base* base) {
#pragma unroll
  for (int i = 0; i < 25; ++i) base->b[i] = lane_from_word(job[i]);
}

// Lane 3 of counter value k in interleaved form (even word low, odd word high), as
// il_lane3_reference (gpu/djob.h) gives it.
TAVO_INLINE ulong il_lane3(const il_base* base, uint k) {
  // The counter's low half becomes the nonce's even bits, the upper half of lane (0, 2)'s even
  // word; its high half the odd bits, the upper half of the odd word. Theta carries that change
  // to lane (0, 2) itself, to every lane of column 1 and, turned by one, to every lane of column
  // 4 (through column 0's parity); rho turns it by each lane's offset, pi says where it lands.
  const uint2 change = (uint2)(k << 16, k & 0xFFFF0000u);
  uint2 b[25];
#pragma unroll
  for (int i = 0; i < 25; ++i) b[i] = base->b[i];
  b[KECCAK_PI(0, 2)] ^= il_rotl(change, keccak_rho[KECCAK_LANE(0, 2)]);
#pragma unroll
  for (int y = 0; y < 5; ++y) {
    b[KECCAK_PI(1, y)] ^= il_rotl(change, keccak_rho[KECCAK_LANE(1, y)]);
    b[KECCAK_PI(4, y)] ^= il_rotl(change, (keccak_rho[KECCAK_LANE(4, y)] + 1) % 64);
  }
  uint2 a[25];
  keccak_chi_iota(b, a, keccak_rc_il[0]);
  KECCAK_ROUNDS_1_TO_22(il_round, keccak_rc_il, a, b);
  return word_from_lane(il_last_round_lane3(a));
}
