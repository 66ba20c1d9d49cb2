// DeviceContext: everything one worker thread needs on its GPU. It owns a stream, two result
// slots (a 256-byte DRes in device memory, a page-locked host copy and a completion event each)
// and a check buffer for the self-check, all created on first use; destruction releases exactly
// what was created. It offers an asynchronous `launch` of a search batch, `collect` of the oldest
// batch, the synchronous `launch_and_collect`, and the synchronous `check` of digest lanes.
// Up to two batches are in flight; they are collected strictly in launch order.
//
// Every operation selects the context's device first, returns false on failure and leaves the
// reason in last_error() ("bad request", "nothing in flight", the runtime's error text, or the
// watchdog's text); on success the text keeps whatever it held. This header shows no CUDA type.
//
// No wait blocks inside the runtime, where a card that hangs would hold the thread for good: a
// wait sleeps on a condition variable that a host function queued behind the work signals, looks
// at the card now and then, gives up after the wait limit (the card then counts as hung and
// last_error() says so) and ends early, with interrupted() set, once the running flag is
// cleared. A hung context is left as it is when destroyed: releasing its memory would wait for
// the kernel that never ends.
//
// Threading: a context belongs to one thread (the worker that serves its device) and holds no
// lock; contexts of different devices run side by side. The free query functions below may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "gpu/djob.h"
#include "gpu/profiles.h"

namespace tavo {

class DeviceContext {
 public:
  // Makes no runtime call; the device is first touched by the first operation.
  explicit DeviceContext(int device);
  ~DeviceContext();

  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  // Starts a search batch of `count` values from job.nonce_base with `profile`'s kernel in
  // rotation form `rot` (both forms give the same results; they differ in speed). The job
  // is copied; the caller may reuse its record at once. "bad request" (nothing changes) for an
  // unknown profile, a count that is 0 or no multiple of granularity(profile), or two batches
  // already in flight.
  bool launch(int profile, const DJob& job, std::uint32_t count, Rot rot = Rot::kFunnel);

  // Waits for the oldest batch in flight and copies its result into `out`, with the first
  // min(count, 63) nonces as header nonces for every profile. "nothing in flight" when no batch
  // is in flight; `out` is then untouched.
  bool collect(DRes& out);

  // launch, then (when it succeeded) collect: with nothing else in flight, the batch just
  // launched.
  bool launch_and_collect(int profile, const DJob& job, std::uint32_t count, DRes& out,
                          Rot rot = Rot::kFunnel);

  // Writes lanes_out[j] = digest_lane3 of header nonce nonce_map(profile, job.nonce_base + j)
  // for j < count (wrapping at 2^32), computed in rotation form `rot`; lanes_out must hold count
  // entries. Synchronous. Same request rules as launch, and "bad request" while any batch is in
  // flight. Records no candidates and leaves the batch counters alone.
  bool check(int profile, const DJob& job, std::uint32_t count, std::uint64_t* lanes_out,
             Rot rot = Rot::kFunnel);

  const std::string& last_error() const { return error_; }

  // How long one wait for the card may take before it counts as hung (default
  // kStartupWaitLimit); the worker sets it from the batch's expected duration once tuned.
  void set_wait_limit(std::chrono::duration<double> limit) { wait_limit_ = limit; }
  // Waits end early once *running reads false; null (the default) never ends them early.
  void set_running_flag(const std::atomic<bool>* running) { running_ = running; }
  // The last failure was a wait ended by the running flag, not an error of the card.
  bool interrupted() const { return interrupted_; }
  // A wait ran out: the card did not finish work it was given.
  bool hung() const { return hung_; }

 private:
  struct Device;   // the device record: CUDA handles and the batch counters

  bool initialise();
  bool request_ok(int profile, std::uint32_t count, unsigned max_in_flight);
  // Marks the end of the work queued so far as the slot's: its event and a beacon behind it.
  bool signal_when_done(int slot);
  // Waits until the slot's work is done; false on an error, the wait limit or the running flag.
  bool await(int slot);

  std::unique_ptr<Device> dev_;
  std::string error_;
  std::chrono::duration<double> wait_limit_;
  const std::atomic<bool>* running_ = nullptr;
  bool interrupted_ = false;
  bool hung_ = false;
};

// The wait limit before the miner knows the card's rate. A GPU finishes any launch of the
// self-check and the tune within a second; the generous limit serves the CPU stand-in, whose
// full-size tune launches take minutes under a sanitizer.
inline constexpr std::chrono::seconds kStartupWaitLimit{300};

// Number of devices; 0 when the runtime query fails.
int device_count();
// The device's name; "?" when its properties cannot be read.
std::string device_name(int device);
// The device's total global memory in bytes; 0 when its properties cannot be read.
std::uint64_t device_memory(int device);
// The device's PCI address as the runtime gives it ("0000:01:00.0"); empty when it cannot be read.
std::string device_pci_bus_id(int device);

// Whether the tune times both rotation forms on this back end's devices. On a GPU they load
// different pipes and the card decides which is faster. On the CPU stand-in both run on the same
// vector units, their difference says nothing about a card, and timing both would lengthen the
// start by a second round of full-size launches: the funnel form's figure stands for both there.
bool time_both_rotation_forms();

// What a throughput estimate needs to know of a device; 0 for each figure that cannot be read.
struct DeviceFigures {
  int cc_major = 0;
  int cc_minor = 0;
  int multiprocessors = 0;
  int clock_khz = 0;
};
DeviceFigures device_figures(int device);

}  // namespace tavo
