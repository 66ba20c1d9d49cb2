// CudaContext: the CUDA back end's DeviceContext, for one NVIDIA card (or one device of the CPU
// stand-in of the runtime). It owns a stream, two result slots (a 256-byte DRes in device memory,
// a page-locked host copy and a completion event each) and a check buffer for the self-check,
// all created on first use; destruction releases exactly what was created. Its kernels are the
// table of cuda_kernel_table(): the six profiles of gpu/profiles.h, each in both rotation forms
// (form 0 funnel, form 1 multiply; gpu/profiles.h's Rot).
//
// Every operation selects the context's device first. No wait blocks inside the runtime, where a
// card that hangs would hold the thread for good: a wait sleeps on a condition variable that a
// host function queued behind the work signals, looks at the card now and then, gives up after
// the wait limit and ends early once the running flag is cleared. A hung context is left as it
// is when destroyed: releasing its memory would wait for the kernel that never ends.
//
// Threading: as DeviceContext. The free query functions below may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "gpu/device_context.h"
#include "gpu/djob.h"
#include "gpu/profiles.h"

namespace tavo {

// The CUDA kernels as the tune sees them.
const KernelTable& cuda_kernel_table();

// The rotation form of a CUDA kernel choice.
constexpr Rot rot_of(KernelChoice choice) { return kRotForms[choice.form == 1 ? 1 : 0]; }

class CudaContext final : public DeviceContext {
 public:
  // Makes no runtime call; the device is first touched by the first operation.
  explicit CudaContext(int device);
  ~CudaContext() override;

  CudaContext(const CudaContext&) = delete;
  CudaContext& operator=(const CudaContext&) = delete;

  const KernelTable& kernels() const override { return cuda_kernel_table(); }
  DeviceResult launch(KernelChoice choice, const DJob& job, std::uint32_t count) override;
  // Interleaved profiles' counter values come back as header nonces (nonce_map).
  DeviceResult collect(DRes& out) override;
  DeviceResult check(KernelChoice choice, const DJob& job, std::uint32_t count,
                     std::uint64_t* lanes_out) override;
  void set_wait_limit(std::chrono::duration<double> limit) override { wait_limit_ = limit; }
  void set_running_flag(const std::atomic<bool>* running) override { running_ = running; }

 private:
  struct Device;   // the device record: CUDA handles and the batch counters

  DeviceResult select_device();
  DeviceResult initialise();
  DeviceResult request_ok(KernelChoice choice, std::uint32_t count, unsigned max_in_flight);
  // Marks the end of the work queued so far as the slot's: its event and a beacon behind it.
  DeviceResult signal_when_done(int slot);
  // Waits until the slot's work is done: a failure on an error, the wait limit or the running
  // flag.
  DeviceResult await(int slot);

  std::unique_ptr<Device> dev_;
  std::chrono::duration<double> wait_limit_;
  const std::atomic<bool>* running_ = nullptr;
  bool hung_ = false;
};

// Number of CUDA devices; 0 when the runtime query fails.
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
