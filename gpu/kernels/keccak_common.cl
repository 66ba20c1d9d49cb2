// Every function of the program is inlined into its kernel. A hash left as a call would take its
// state through memory (scratch on a GPU) and its rotation amounts as run-time values; "inline"
// alone is only a hint, which AMD's compiler declines for a hash called from several kernels.
#define TAVO_INLINE static inline __attribute__((always_inline))

// Lane helpers both hash forms share. A lane is a uint2 of two 32-bit words: in the halves form
// the low (.x) and high (.y) half of the 64-bit lane, in the interleaved form its even-bit (.x)
// and odd-bit (.y) word. Both forms hold the same 64-bit job words and results, with the first
// word in the low 32 bits, so the split and the join below serve both. Pure functions.

// The job word or table entry w as a lane: low 32 bits in .x, high 32 bits in .y.
TAVO_INLINE uint2 lane_from_word(ulong w) {
  return (uint2)((uint)w, (uint)(w >> 32));
}

TAVO_INLINE ulong word_from_lane(uint2 v) {
  return ((ulong)v.y << 32) | v.x;
}

// chi on one lane: a ^ (~b & c), which is a where b is 1 and a ^ c where b is 0. Written as that
// bit select it is one XOR and one v_bfi_b32 per word on AMD; written as a ^ (~b & c), or with
// the select inside, compilers emit a NOT, an AND and an XOR (no AMD instruction takes an
// inverted operand).
TAVO_INLINE uint2 keccak_chi(uint2 a, uint2 b, uint2 c) {
  return bitselect(a ^ c, a, b);
}

// The five column parities of the state a (theta's first half).
TAVO_INLINE void keccak_parities(const uint2* a, uint2* c) {
#pragma unroll
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
}

// chi, then iota with the round constant rc in the form's own words: the whole state, b -> a.
// Only round 0 takes it whole; the other rounds fuse chi into their row-by-row pass.
TAVO_INLINE void keccak_chi_iota(const uint2* b, uint2* a, ulong rc) {
#pragma unroll
  for (int y = 0; y < 5; ++y) {
#pragma unroll
    for (int x = 0; x < 5; ++x) {
      a[KECCAK_LANE(x, y)] = keccak_chi(b[KECCAK_LANE(x, y)], b[KECCAK_LANE((x + 1) % 5, y)],
                                        b[KECCAK_LANE((x + 2) % 5, y)]);
    }
  }
  a[0] ^= lane_from_word(rc);
}

// Rounds 1..22 of the state a, with the round function `round(in, out, rc)` of a form and its
// table of round constants, b a second state to work in; the result is back in a. Written out
// because compilers decline to unroll a loop of them (its body is past their size limits for
// unrolling, even when asked to), and a rolled loop reads the round constants at run time.
#define KECCAK_ROUNDS_1_TO_22(round, rc, a, b) \
  do {                                         \
    round(a, b, rc[1]);                        \
    round(b, a, rc[2]);                        \
    round(a, b, rc[3]);                        \
    round(b, a, rc[4]);                        \
    round(a, b, rc[5]);                        \
    round(b, a, rc[6]);                        \
    round(a, b, rc[7]);                        \
    round(b, a, rc[8]);                        \
    round(a, b, rc[9]);                        \
    round(b, a, rc[10]);                       \
    round(a, b, rc[11]);                       \
    round(b, a, rc[12]);                       \
    round(a, b, rc[13]);                       \
    round(b, a, rc[14]);                       \
    round(a, b, rc[15]);                       \
    round(b, a, rc[16]);                       \
    round(a, b, rc[17]);                       \
    round(b, a, rc[18]);                       \
    round(a, b, rc[19]);                       \
    round(b, a, rc[20]);                       \
    round(a, b, rc[21]);                       \
    round(b, a, rc[22]);                       \
  } while (0)
