// OpenClContext: the device context of one OpenCL device of the census (an AMD or Intel GPU; a
// CPU device in the tests). It offers three profiles (1, 2 and 4 values per work-item, groups of
// 256 work-items) in two forms: 0 the 32-bit halves kernels, whose values are header nonces, and
// 1 the bit-interleaved ones, whose counter values map to header nonces in spread order.
//
// It creates everything on first use, on the thread that uses it: the OpenCL context and its
// in-order queue, the program (from the binary cache or the source: cl_program.h), the kernels,
// and two slots of a job buffer, a result buffer and the host copies of both. A launch queues
// the job's write, the result's clearing, the kernel and a non-blocking read of the result, and
// registers a callback on the read's event; collect waits on a condition variable that the
// callback signals, looking at the event's status every 50 ms, within the wait limit and the
// running flag (DeviceContext's rules). A context whose card hung keeps everything it created,
// leaked on purpose: the runtime may still write into its host copies and signal its callback.
//
// Threading: as DeviceContext, one thread. The runtime's own threads only run the callback,
// which touches nothing but the shared signal.
#pragma once

#include <memory>

#include "gpu/device_context.h"
#include "gpu/opencl/cl_devices.h"

namespace tavo::opencl {

class OpenClContext final : public DeviceContext {
 public:
  // Makes no OpenCL call; `device` (a census entry) outlives the context.
  OpenClContext(const ClApi& cl, const ClDevice& device);
  ~OpenClContext() override;

  OpenClContext(const OpenClContext&) = delete;
  OpenClContext& operator=(const OpenClContext&) = delete;

  const KernelTable& kernels() const override { return table_; }
  DeviceResult launch(KernelChoice choice, const DJob& job, std::uint32_t count) override;
  DeviceResult collect(DRes& out) override;
  DeviceResult check(KernelChoice choice, const DJob& job, std::uint32_t count,
                     std::uint64_t* lanes_out) override;
  void set_wait_limit(std::chrono::duration<double> limit) override { wait_limit_ = limit; }
  void set_running_flag(const std::atomic<bool>* running) override { running_ = running; }

 private:
  struct State;   // the OpenCL objects and host copies; kept for the runtime after a hang

  DeviceResult initialise();
  DeviceResult request_ok(KernelChoice choice, std::uint32_t count,
                          std::uint64_t max_in_flight) const;
  // Waits until `event` completes, within the wait limit and the running flag.
  DeviceResult await(cl_event event);
  // Remembers a failure that ends the context and returns it.
  DeviceResult finish(DeviceResult failure);
  // Keeps the objects of a context whose work may still be running for the rest of the
  // process, instead of freeing them under the runtime's feet.
  static void keep_for_the_runtime(std::unique_ptr<State> state);

  const ClApi& cl_;
  const ClDevice& device_;
  KernelTable table_;
  std::unique_ptr<State> state_;
  std::chrono::duration<double> wait_limit_ = kStartupWaitLimit;
  const std::atomic<bool>* running_ = nullptr;
  DeviceResult final_;   // once failed with a fault that ends the context: that result
  bool hung_ = false;
};

// The context of census().gpus[index]; null for an index outside the census.
std::unique_ptr<DeviceContext> open_context(int index);

// Builds the program of census().gpus[index] in a context of its own and lets both go: whether
// the device can mine at all, asked before a run starts. The built program lands in the binary
// cache, so the device's own context loads it instead of building it again.
DeviceResult check_program(int index);

}  // namespace tavo::opencl
