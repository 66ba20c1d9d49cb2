#include "work/keccak_il.h"

namespace tavo::keccak {

void theta_il(WordPair a[kLanes]) {
  WordPair c[5];
  for (int x = 0; x < 5; ++x) {
    c[x] = a[lane_index(x, 0)] ^ a[lane_index(x, 1)] ^ a[lane_index(x, 2)] ^ a[lane_index(x, 3)] ^
           a[lane_index(x, 4)];
  }
  for (int x = 0; x < 5; ++x) {
    const WordPair d = c[(x + 4) % 5] ^ rotl_il(c[(x + 1) % 5], 1);
    for (int y = 0; y < 5; ++y) a[lane_index(x, y)] = a[lane_index(x, y)] ^ d;
  }
}

void rho_pi_il(WordPair a[kLanes]) {
  WordPair b[kLanes];
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) {
      const int j = lane_index(x, y);
      b[pi_target(x, y)] = rotl_il(a[j], kRhoOffsets[j]);
    }
  }
  for (int j = 0; j < kLanes; ++j) a[j] = b[j];
}

// chi mixes words of equal parity only: even with even, odd with odd.
void chi_il(WordPair a[kLanes]) {
  for (int y = 0; y < 5; ++y) {
    WordPair row[5];
    for (int x = 0; x < 5; ++x) row[x] = a[lane_index(x, y)];
    for (int x = 0; x < 5; ++x) {
      const WordPair p = row[x];
      const WordPair q = row[(x + 1) % 5];
      const WordPair r = row[(x + 2) % 5];
      a[lane_index(x, y)] = {p.even ^ (~q.even & r.even), p.odd ^ (~q.odd & r.odd)};
    }
  }
}

void iota_il(WordPair a[kLanes], int round) {
  a[0] = a[0] ^ split_lane(kRoundConstantsIL[round]);
}

void rounds_il(WordPair a[kLanes], int first_round) {
  for (int round = first_round; round < kRounds; ++round) {
    theta_il(a);
    rho_pi_il(a);
    chi_il(a);
    iota_il(a, round);
  }
}

}  // namespace tavo::keccak
