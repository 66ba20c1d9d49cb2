// Keccak-f[1600] on bit-interleaved lanes, written for reading: the host reference of the
// arithmetic the interleaved device kernels carry out. Each lane is a WordPair (work/keccak.h:
// bit 2i of the lane in bit i of the even word, bit 2i + 1 in bit i of the odd word), so every
// 64-bit rotation becomes the two 32-bit rotations of rotl_il. Mapped through interleave_lane it
// equals the 64-bit reference of work/keccak.h step for step; the tests of tests/work prove it.
//
// State convention as in work/keccak.h: 25 lanes, lane (x, y) at index x + 5y. The functions are
// pure and own no state; any thread may call them.
#pragma once

#include "work/keccak.h"

namespace tavo::keccak {

// The step mappings of one round on an interleaved state, in place.
void theta_il(WordPair a[kLanes]);
void rho_pi_il(WordPair a[kLanes]);   // rho, then pi
void chi_il(WordPair a[kLanes]);
void iota_il(WordPair a[kLanes], int round);

// Rounds first_round..23 in full on `a`, in place; first_round 0 is the whole permutation.
// Precondition: 0 <= first_round <= kRounds.
void rounds_il(WordPair a[kLanes], int first_round);

// All 24 rounds of Keccak-f[1600] on the interleaved state `a`, in place.
inline void keccak_f1600_il(WordPair a[kLanes]) { rounds_il(a, 0); }

}  // namespace tavo::keccak
