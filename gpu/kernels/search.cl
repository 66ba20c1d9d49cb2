// The OpenCL kernels of the miner, the contract the host path launches against. Every kernel
// runs in work-groups of 256; value j of a batch is the nonce (halves form) or the counter value
// (interleaved form) job's nonce_base + j, wrapping at 32 bits.
//  - search_N (N = 1, 2, 4): job = DJob (gpu/djob.h) as 13 ulongs: message bytes 0..87 in words
//    0..10, target64 in word 11, nonce_base in the low half of word 12. Global size count / N;
//    work-item g searches j = g * N .. g * N + N - 1 and appends every nonce whose digest lane 3
//    is at most target64.
//  - il_search_N: job = il::DJobIL as 27 ulongs: the lanes in words 0..24, mask_even and
//    mask_odd in the low and high half of word 25, nonce_base in the low half of word 26. Appends
//    every counter value whose interleaved lane 3 is zero under both masks; the host maps it to
//    a header nonce.
//  - lanes3 and il_lanes3: one value per work-item g < count, out[g] = lane 3 of value g (the
//    interleaved one in interleaved form): what the host's self-check compares with its own.
// A search and the lanes kernel of its form call the same hash function, so the self-check of one
// proves the hash of the other. res is 64 uints: res[0] counts every candidate, res[1 + i] holds
// candidate i for i < 63. Requires the hash forms' files before it.

#define RESULT_SLOTS 63u

// Takes the next slot of res for `value`: the count keeps growing past the slots, so the host
// learns how many it missed.
TAVO_INLINE void append_candidate(__global uint* res, uint value) {
  const uint slot = atomic_inc(&res[0]);
  if (slot < RESULT_SLOTS) res[1 + slot] = value;
}

// The work-item's first value: its values are consecutive, so one set-up serves n of them.
TAVO_INLINE uint first_value(uint nonce_base, uint n) {
  return nonce_base + (uint)get_global_id(0) * n;
}

// Appends `nonce` when its digest lane 3 is at most target64.
TAVO_INLINE void halves_try(const halves_base* base, ulong target64, uint nonce,
                            __global uint* res) {
  if (halves_lane3(base, nonce) <= target64) append_candidate(res, nonce);
}

// Appends counter value k when its lane 3 has the even word zero under masks.x (mask_even) and
// the odd word under masks.y (mask_odd).
TAVO_INLINE void il_try(const il_base* base, uint2 masks, uint k, __global uint* res) {
  const uint2 lane3 = lane_from_word(il_lane3(base, k));
  if (((lane3.x & masks.x) | (lane3.y & masks.y)) == 0u) append_candidate(res, k);
}

// A work-item's values are written out one call each: compilers decline to unroll a loop over
// them (a hash is thousands of instructions), and unrolled they share one set-up.

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void search_1(__constant const ulong* job, __global uint* res) {
  halves_base base;
  halves_setup(job, &base);
  halves_try(&base, job[11], first_value((uint)job[12], 1), res);
}

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void search_2(__constant const ulong* job, __global uint* res) {
  halves_base base;
  halves_setup(job, &base);
  const uint first = first_value((uint)job[12], 2);
  const ulong target64 = job[11];
  halves_try(&base, target64, first + 0, res);
  halves_try(&base, target64, first + 1, res);
}

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void search_4(__constant const ulong* job, __global uint* res) {
  halves_base base;
  halves_setup(job, &base);
  const uint first = first_value((uint)job[12], 4);
  const ulong target64 = job[11];
  halves_try(&base, target64, first + 0, res);
  halves_try(&base, target64, first + 1, res);
  halves_try(&base, target64, first + 2, res);
  halves_try(&base, target64, first + 3, res);
}

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void il_search_1(__constant const ulong* job, __global uint* res) {
  il_base base;
  il_setup(job, &base);
  il_try(&base, lane_from_word(job[25]), first_value((uint)job[26], 1), res);
}

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void il_search_2(__constant const ulong* job, __global uint* res) {
  il_base base;
  il_setup(job, &base);
  const uint first = first_value((uint)job[26], 2);
  const uint2 masks = lane_from_word(job[25]);
  il_try(&base, masks, first + 0, res);
  il_try(&base, masks, first + 1, res);
}

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void il_search_4(__constant const ulong* job, __global uint* res) {
  il_base base;
  il_setup(job, &base);
  const uint first = first_value((uint)job[26], 4);
  const uint2 masks = lane_from_word(job[25]);
  il_try(&base, masks, first + 0, res);
  il_try(&base, masks, first + 1, res);
  il_try(&base, masks, first + 2, res);
  il_try(&base, masks, first + 3, res);
}

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void lanes3(__constant const ulong* job, __global ulong* out, uint count) {
  const uint g = (uint)get_global_id(0);
  if (g >= count) return;
  halves_base base;
  halves_setup(job, &base);
  out[g] = halves_lane3(&base, (uint)job[12] + g);
}

__kernel __attribute__((reqd_work_group_size(256, 1, 1)))
void il_lanes3(__constant const ulong* job, __global ulong* out, uint count) {
  const uint g = (uint)get_global_id(0);
  if (g >= count) return;
  il_base base;
  il_setup(job, &base);
  out[g] = il_lane3(&base, (uint)job[26] + g);
}
