// DeviceContext: the one interface through which the worker, the self-check, the tune and their
// tests drive a GPU, whichever back end serves it (CUDA for NVIDIA cards, OpenCL for AMD and
// Intel ones). A context offers an asynchronous `launch` of a search batch, `collect` of the
// oldest batch, the synchronous `check` of digest lanes, and describes its kernels in a
// KernelTable: which profiles and forms exist, their batch granularity and how their values map
// to header nonces. The tune's choice is one KernelChoice (profile and form) that the worker
// keeps; each back end launches from its own table.
//
// Up to two batches are in flight; they are collected strictly in launch order. Every operation
// ends in a DeviceResult. No wait blocks inside a runtime: a wait gives up after the wait limit
// (the card then counts as hung: kHung) and ends early (kInterrupted) once the running flag reads
// false. A failure of work already queued (kKernelFault, kLost, kHung) is final for the context.
//
// Threading: a context belongs to one thread (the worker that serves its device) and holds no
// lock; contexts of different devices run side by side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "gpu/device_result.h"
#include "gpu/djob.h"

namespace tavo {

// At most this many profiles, numbered from 0 (shown from 1), and forms per profile.
inline constexpr int kMaxProfiles = 6;
inline constexpr int kMaxForms = 2;

// The tune's choice: a kernel profile and the form it runs in.
struct KernelChoice {
  int profile = -1;
  int form = 0;
};

// How the values of a batch map to header nonces: one to one, or spread (bit i of a counter
// value's low half is nonce bit 2i, bit 16 + i is nonce bit 2i + 1), as the bit-interleaved
// kernels count.
enum class NonceOrder : std::uint8_t { kPlain, kSpread };

// The header nonce of value k in `order`.
constexpr std::uint32_t header_nonce(NonceOrder order, std::uint32_t k) {
  if (order == NonceOrder::kPlain) return k;
  // Spreads the 16 bits of v over the even bit positions of the result.
  const auto spread_even = [](std::uint32_t v) {
    v &= 0xFFFFu;
    v = (v | (v << 8)) & 0x00FF00FFu;
    v = (v | (v << 4)) & 0x0F0F0F0Fu;
    v = (v | (v << 2)) & 0x33333333u;
    v = (v | (v << 1)) & 0x55555555u;
    return v;
  };
  return spread_even(k) | (spread_even(k >> 16) << 1);
}

// What a back end offers: plain data, fixed for the life of a context.
struct KernelTable {
  struct Kernel {
    std::uint32_t granularity = 0;   // a batch's count is a non-zero multiple of it; 0: none
    NonceOrder order = NonceOrder::kPlain;
  };
  int profiles = 0;                  // 1..kMaxProfiles
  int forms = 0;                     // 1..kMaxForms
  Kernel kernel[kMaxProfiles][kMaxForms] = {};
  // Whether the tune times every exact form of a profile, or lets the first stand for all (where
  // the forms' speeds say nothing about the card, as on the CPU stand-in).
  bool time_every_form = true;

  bool valid(KernelChoice c) const {
    return c.profile >= 0 && c.profile < profiles && c.form >= 0 && c.form < forms &&
           kernel[c.profile][c.form].granularity != 0;
  }
  // 0 for a choice outside the table.
  std::uint32_t granularity(KernelChoice c) const {
    return valid(c) ? kernel[c.profile][c.form].granularity : 0;
  }
  NonceOrder order(KernelChoice c) const {
    return valid(c) ? kernel[c.profile][c.form].order : NonceOrder::kPlain;
  }
};

class DeviceContext {
 public:
  virtual ~DeviceContext() = default;

  virtual const KernelTable& kernels() const = 0;

  // Starts a search batch of `count` values from job.nonce_base with the chosen kernel. The job
  // is copied; the caller may reuse its record at once. kBadRequest (nothing changes) for a
  // choice outside the table, a count that is 0 or no multiple of its granularity, or two
  // batches already in flight.
  virtual DeviceResult launch(KernelChoice choice, const DJob& job, std::uint32_t count) = 0;

  // Waits for the oldest batch in flight and copies its result into `out`, its first
  // min(count, 63) values as header nonces. kBadRequest when nothing is in flight (`out` is then
  // untouched).
  virtual DeviceResult collect(DRes& out) = 0;

  // launch, then (when it succeeded) collect: with nothing else in flight, the batch just
  // launched.
  DeviceResult launch_and_collect(KernelChoice choice, const DJob& job, std::uint32_t count,
                                  DRes& out) {
    DeviceResult launched = launch(choice, job, count);
    if (!launched.ok()) return launched;
    return collect(out);
  }

  // Writes lanes_out[j] = digest lane 3 of the header nonce of value job.nonce_base + j (wrapping
  // at 2^32) for j < count, computed in the chosen form; lanes_out holds count entries.
  // Synchronous; records no candidates. Same request rules as launch, and kBadRequest while any
  // batch is in flight.
  virtual DeviceResult check(KernelChoice choice, const DJob& job, std::uint32_t count,
                             std::uint64_t* lanes_out) = 0;

  // How long one wait for the card may take before it counts as hung (kStartupWaitLimit until
  // the worker knows the card's rate and sets it from the batch's expected duration).
  virtual void set_wait_limit(std::chrono::duration<double> limit) = 0;
  // Waits end early once *running reads false; null (the default) never ends them early.
  virtual void set_running_flag(const std::atomic<bool>* running) = 0;
};

// The wait limit before the miner knows the card's rate. A card finishes any launch of the
// self-check and the tune well within it; one still running after it is hung. Test builds raise
// it (TAVO_STARTUP_WAIT_SECONDS) for the CPU stand-in, whose full-size tune launches take minutes
// under a sanitizer.
#ifndef TAVO_STARTUP_WAIT_SECONDS
#define TAVO_STARTUP_WAIT_SECONDS 30
#endif
inline constexpr std::chrono::seconds kStartupWaitLimit{TAVO_STARTUP_WAIT_SECONDS};

}  // namespace tavo
