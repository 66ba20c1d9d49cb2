// Keccak-f[1600] constants for every OpenCL kernel: the round constants of iota, the rho offsets,
// and the round constants in bit-interleaved form (even word in the low 32 bits, odd word in the
// high 32 bits). The numbers are those of work/keccak.h, where they are checked against their
// definitions at compile time; the kernels' agreement with the host references proves these copies.
//
// The kernels index the tables only with loop counters of fully unrolled loops, so every entry
// becomes an immediate operand and no table is read at run time. The program's other files come
// after this one and rely on its names. Read-only data; no state.

// Lane (x, y) is number x + 5y, as in work/keccak.h.
#define KECCAK_LANE(x, y) ((x) + 5 * (y))

// Where pi moves lane (x, y): to (y, 2x + 3y).
#define KECCAK_PI(x, y) KECCAK_LANE((y), (2 * (x) + 3 * (y)) % 5)

// Round constants RC[0..23] of the iota step.
__constant ulong keccak_rc[24] = {
    0x0000000000000001UL, 0x0000000000008082UL, 0x800000000000808AUL, 0x8000000080008000UL,
    0x000000000000808BUL, 0x0000000080000001UL, 0x8000000080008081UL, 0x8000000000008009UL,
    0x000000000000008AUL, 0x0000000000000088UL, 0x0000000080008009UL, 0x000000008000000AUL,
    0x000000008000808BUL, 0x800000000000008BUL, 0x8000000000008089UL, 0x8000000000008003UL,
    0x8000000000008002UL, 0x8000000000000080UL, 0x000000000000800AUL, 0x800000008000000AUL,
    0x8000000080008081UL, 0x8000000000008080UL, 0x0000000080000001UL, 0x8000000080008008UL,
};

// Rotation offsets of the rho step, lane (x, y) at index x + 5y.
__constant uint keccak_rho[25] = {
    0,  1,  62, 28, 27,   // y = 0
    36, 44, 6,  55, 20,   // y = 1
    3,  10, 43, 25, 39,   // y = 2
    41, 45, 15, 21, 8,    // y = 3
    18, 2,  61, 56, 14,   // y = 4
};

// The round constants in interleaved form.
__constant ulong keccak_rc_il[24] = {
    0x0000000000000001UL, 0x0000008900000000UL, 0x8000008B00000000UL, 0x8000808000000000UL,
    0x0000008B00000001UL, 0x0000800000000001UL, 0x8000808800000001UL, 0x8000008200000001UL,
    0x0000000B00000000UL, 0x0000000A00000000UL, 0x0000808200000001UL, 0x0000800300000000UL,
    0x0000808B00000001UL, 0x8000000B00000001UL, 0x8000008A00000001UL, 0x8000008100000001UL,
    0x8000008100000000UL, 0x8000000800000000UL, 0x0000008300000000UL, 0x8000800300000000UL,
    0x8000808800000001UL, 0x8000008800000000UL, 0x0000800000000001UL, 0x8000808200000000UL,
};
