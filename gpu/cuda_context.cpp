#include "gpu/cuda_context.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cuda_architectures.h"
#include "gpu/cuda_api.h"
#include "gpu/dispatch.h"
#include "gpu/profiles.h"

namespace tavo {

namespace {

constexpr char kBadRequest[] = "bad request";
constexpr char kNothingInFlight[] = "nothing in flight";
constexpr char kInterrupted[] = "interrupted: the miner is stopping";
// What the destructor grants queued work before it leaves the context as it is.
constexpr std::chrono::seconds kReleaseWait{2};

// How often a wait looks at the card and the running flag besides being woken by the beacon:
// the beacon may never come when a kernel has failed, and the card's error must still be seen.
constexpr std::chrono::milliseconds kLookInterval{50};

// Wakes the waiting thread the moment its stream reaches a point: the runtime runs the beacon's
// host function on a thread of its own, so the worker waits on a condition variable, with a
// timeout, instead of in the runtime (where a card that hangs would hold it for good) or in a
// polling loop (whose pauses would cost the host's cores and delay every batch).
struct Beacon {
  std::mutex mutex;
  std::condition_variable passed_cv;
  std::uint64_t passed = 0;   // guarded by mutex: host functions run so far

  static void pass(void* self) {
    auto* beacon = static_cast<Beacon*>(self);
    {
      std::lock_guard<std::mutex> lock(beacon->mutex);
      ++beacon->passed;
    }
    beacon->passed_cv.notify_all();
  }
};

// Takes a beacon that the runtime may still signal after its context is gone (a hung card, work
// that did not drain, queued host functions after a kernel fault): it is kept for the rest of the
// process instead of being freed under the runtime's feet.
void keep_for_the_runtime(Beacon* beacon) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<Beacon>>();   // never destroyed
  std::lock_guard<std::mutex> lock(mutex);
  kept->emplace_back(beacon);
}

// What a runtime error says about the card: faults of work already queued are reported late and
// stick to the device; the rest refuse one call.
DeviceFault fault_of(cudaError_t code) {
  switch (code) {
    case cudaErrorMemoryAllocation: return DeviceFault::kOutOfMemory;
    case cudaErrorNoKernelImageForDevice: return DeviceFault::kUnsupported;
    case cudaErrorIllegalAddress:
    case cudaErrorLaunchTimeout:
    case cudaErrorLaunchFailure: return DeviceFault::kKernelFault;
    default: return DeviceFault::kLaunchRefused;
  }
}

// The one check every runtime call goes through: success, or the fault with the call's name and
// the runtime's text. The thread's pending error is read off as well, so that a failure here is
// not reported a second time by the cudaGetLastError after a later launch.
DeviceResult checked(const char* call, cudaError_t code) {
  if (code == cudaSuccess) return DeviceResult::success();
  (void)cudaGetLastError();
  return DeviceResult::failure(fault_of(code), std::string(call) + ": " + cudaGetErrorString(code));
}

DeviceResult bad_request(const char* why) {
  return DeviceResult::failure(DeviceFault::kBadRequest, std::string(kBadRequest) + ": " + why);
}

// Runs the checks in order and gives the first failure: `TAVO_TRY(checked(...))`.
#define TAVO_TRY(expr)                      \
  do {                                      \
    DeviceResult tavo_result_ = (expr);     \
    if (!tavo_result_.ok()) return tavo_result_; \
  } while (false)

// For calls whose result does not matter (releases, the scheduling hint): a failure must still
// not linger as the thread's pending error.
void ignore_result(cudaError_t code) {
  if (code != cudaSuccess) (void)cudaGetLastError();
}

}  // namespace

// The device record. Pointers and handles are null until created; `stream` is set only once
// initialisation has completed, so a set stream means every slot resource exists.
struct CudaContext::Device {
  int device;
  std::uint64_t* lanes_buf = nullptr;
  std::uint32_t lanes_cap = 0;
  DRes* d_res[2] = {nullptr, nullptr};
  DRes* h_res[2] = {nullptr, nullptr};
  KernelChoice slot_choice[2] = {};
  cudaEvent_t done[2] = {nullptr, nullptr};
  std::uint64_t slot_beacon[2] = {0, 0};   // the beacon count that marks the slot's batch done
  cudaStream_t stream = nullptr;
  Beacon* beacon = nullptr;                 // owned; left alive when work may still signal it
  std::uint64_t beacons = 0;                // host functions queued on the stream so far
  std::uint64_t launched = 0;
  std::uint64_t collected = 0;

  std::uint64_t in_flight() const { return launched - collected; }

  // Releases the slot resources that exist, in the order they were created.
  void release_slots() {
    for (int slot = 0; slot < 2; ++slot) {
      if (d_res[slot] != nullptr) ignore_result(cudaFree(d_res[slot]));
      if (h_res[slot] != nullptr) ignore_result(cudaFreeHost(h_res[slot]));
      if (done[slot] != nullptr) ignore_result(cudaEventDestroy(done[slot]));
      d_res[slot] = nullptr;
      h_res[slot] = nullptr;
      done[slot] = nullptr;
    }
  }
};

const KernelTable& cuda_kernel_table() {
  static const KernelTable table = [] {
    KernelTable t;
    t.profiles = kProfileCount;
    t.forms = kRotCount;
    for (int p = 0; p < kProfileCount; ++p) {
      for (int f = 0; f < kRotCount; ++f) {
        t.kernel[p][f] = {granularity(p),
                          interleaved_profile(p) ? NonceOrder::kSpread : NonceOrder::kPlain};
      }
    }
    t.time_every_form = time_both_rotation_forms();
    return t;
  }();
  return table;
}

CudaContext::CudaContext(int device)
    : dev_(std::make_unique<Device>()), wait_limit_(kStartupWaitLimit) {
  dev_->device = device;
  dev_->beacon = new Beacon();
}

CudaContext::~CudaContext() {
  Device& d = *dev_;
  // A card that hangs keeps what it was given: freeing waits for the device's work to end, and
  // the beacon may still be signalled.
  if (hung_) {
    keep_for_the_runtime(d.beacon);
    return;
  }
  ignore_result(cudaSetDevice(d.device));
  if (d.stream == nullptr) {
    delete d.beacon;
  } else {
    const auto start = std::chrono::steady_clock::now();
    cudaError_t state;
    while ((state = cudaStreamQuery(d.stream)) == cudaErrorNotReady) {
      if (std::chrono::steady_clock::now() - start >= kReleaseWait) {
        keep_for_the_runtime(d.beacon);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ignore_result(state);
    d.release_slots();
    ignore_result(cudaStreamDestroy(d.stream));
    // After a kernel fault the runtime may still run, or never run, the queued host functions.
    if (state == cudaSuccess) {
      delete d.beacon;
    } else {
      keep_for_the_runtime(d.beacon);
    }
  }
  if (d.lanes_buf != nullptr) ignore_result(cudaFree(d.lanes_buf));
}

DeviceResult CudaContext::select_device() { return checked("cudaSetDevice", cudaSetDevice(dev_->device)); }

DeviceResult CudaContext::signal_when_done(int slot) {
  Device& d = *dev_;
  TAVO_TRY(checked("cudaEventRecord", cudaEventRecord(d.done[slot], d.stream)));
  TAVO_TRY(checked("cudaLaunchHostFunc", cudaLaunchHostFunc(d.stream, &Beacon::pass, d.beacon)));
  d.slot_beacon[slot] = ++d.beacons;
  return DeviceResult::success();
}

DeviceResult CudaContext::await(int slot) {
  Device& d = *dev_;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    const auto look = std::min<std::chrono::duration<double>>(
        kLookInterval, std::max(wait_limit_ - waited, std::chrono::duration<double>::zero()));
    bool signalled;
    {
      std::unique_lock<std::mutex> lock(d.beacon->mutex);
      signalled = d.beacon->passed_cv.wait_for(
          lock, look, [&] { return d.beacon->passed >= d.slot_beacon[slot]; });
    }
    const cudaError_t state = cudaEventQuery(d.done[slot]);
    if (state == cudaSuccess) return DeviceResult::success();
    if (state != cudaErrorNotReady) {
      // The work queued before the event failed: whatever the code, the card's work is lost.
      DeviceResult failed = checked("cudaEventQuery", state);
      if (failed.fault == DeviceFault::kLaunchRefused) failed.fault = DeviceFault::kKernelFault;
      return failed;
    }
    if (running_ != nullptr && !running_->load()) {
      return DeviceResult::failure(DeviceFault::kInterrupted, kInterrupted);
    }
    if (std::chrono::steady_clock::now() - start >= wait_limit_) {
      hung_ = true;
      char text[160];
      std::snprintf(text, sizeof text,
                    "the card stopped responding: work it was given did not complete within "
                    "%.1f s",
                    wait_limit_.count());
      return DeviceResult::failure(DeviceFault::kHung, text);
    }
    // The host function runs after the event has passed, so this is a moment's race at most.
    if (signalled) std::this_thread::yield();
  }
}

DeviceResult CudaContext::initialise() {
  Device& d = *dev_;
  if (d.stream != nullptr) return DeviceResult::success();
  // A card the embedded device code does not serve would fail its first launch with a bare
  // "no kernel image"; say which capability it has and which ones the build serves. A failing
  // property query leaves the verdict to that launch.
  cudaDeviceProp prop{};
  if (cudaGetDeviceProperties(&prop, d.device) != cudaSuccess) {
    ignore_result(cudaGetLastError());
  } else if (!build_serves(prop.major, prop.minor)) {
    return DeviceResult::failure(DeviceFault::kUnsupported,
                                 unsupported_text(prop.major, prop.minor));
  }
  ignore_result(cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync));
  cudaStream_t stream = nullptr;
  TAVO_TRY(checked("cudaStreamCreateWithFlags",
                   cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking)));
  const auto create_slot = [&](int slot) {
    void* device_buffer = nullptr;
    TAVO_TRY(checked("cudaMalloc", cudaMalloc(&device_buffer, sizeof(DRes))));
    d.d_res[slot] = static_cast<DRes*>(device_buffer);
    void* host_buffer = nullptr;
    TAVO_TRY(checked("cudaHostAlloc",
                     cudaHostAlloc(&host_buffer, sizeof(DRes), cudaHostAllocDefault)));
    d.h_res[slot] = static_cast<DRes*>(host_buffer);
    cudaEvent_t event = nullptr;
    TAVO_TRY(checked("cudaEventCreateWithFlags",
                     cudaEventCreateWithFlags(&event, cudaEventBlockingSync |
                                                          cudaEventDisableTiming)));
    d.done[slot] = event;
    return DeviceResult::success();
  };
  DeviceResult created = create_slot(0);
  if (created.ok()) created = create_slot(1);
  if (!created.ok()) {
    // Undo the partial set-up: the context stays uninitialised and a later call starts over.
    d.release_slots();
    ignore_result(cudaStreamDestroy(stream));
    return created;
  }
  d.stream = stream;
  return DeviceResult::success();
}

DeviceResult CudaContext::request_ok(KernelChoice choice, std::uint32_t count,
                                     unsigned max_in_flight) {
  const std::uint32_t g = kernels().granularity(choice);
  if (g == 0) return bad_request("no such kernel");
  if (count == 0 || count % g != 0) return bad_request("the count is no multiple of the granularity");
  if (dev_->in_flight() > max_in_flight) return bad_request("too much in flight");
  return DeviceResult::success();
}

DeviceResult CudaContext::launch(KernelChoice choice, const DJob& job, std::uint32_t count) {
  Device& d = *dev_;
  TAVO_TRY(select_device());
  TAVO_TRY(initialise());
  TAVO_TRY(request_ok(choice, count, 1));
  const int slot = static_cast<int>(d.launched % 2);
  d.slot_choice[slot] = choice;
  TAVO_TRY(checked("cudaMemsetAsync", cudaMemsetAsync(d.d_res[slot], 0, sizeof(DRes), d.stream)));
  dispatch_search(choice.profile, rot_of(choice), job, d.d_res[slot], count, d.stream);
  TAVO_TRY(checked("cudaLaunchKernel", cudaGetLastError()));
  TAVO_TRY(checked("cudaMemcpyAsync", cudaMemcpyAsync(d.h_res[slot], d.d_res[slot], sizeof(DRes),
                                                     cudaMemcpyDeviceToHost, d.stream)));
  TAVO_TRY(signal_when_done(slot));
  ++d.launched;
  return DeviceResult::success();
}

DeviceResult CudaContext::collect(DRes& out) {
  Device& d = *dev_;
  TAVO_TRY(select_device());
  if (d.launched == d.collected) return bad_request(kNothingInFlight);
  const int slot = static_cast<int>(d.collected % 2);
  TAVO_TRY(await(slot));
  std::memcpy(&out, d.h_res[slot], sizeof(DRes));
  const NonceOrder order = kernels().order(d.slot_choice[slot]);
  const std::uint32_t stored = out.count < kResultSlots ? out.count : kResultSlots;
  for (std::uint32_t i = 0; i < stored; ++i) out.nonce[i] = header_nonce(order, out.nonce[i]);
  ++d.collected;
  return DeviceResult::success();
}

DeviceResult CudaContext::check(KernelChoice choice, const DJob& job, std::uint32_t count,
                                std::uint64_t* lanes_out) {
  Device& d = *dev_;
  TAVO_TRY(select_device());
  TAVO_TRY(initialise());
  TAVO_TRY(request_ok(choice, count, 0));
  if (lanes_out == nullptr) return bad_request("no lanes buffer");
  const std::size_t bytes = sizeof(std::uint64_t) * count;
  if (d.lanes_cap < count) {
    if (d.lanes_buf != nullptr) ignore_result(cudaFree(d.lanes_buf));
    d.lanes_buf = nullptr;
    d.lanes_cap = 0;
    void* buffer = nullptr;
    TAVO_TRY(checked("cudaMalloc", cudaMalloc(&buffer, bytes)));
    d.lanes_buf = static_cast<std::uint64_t*>(buffer);
    d.lanes_cap = count;
  }
  DJob quiet = job;
  quiet.target64 = 0;   // the run is about lanes, not candidates
  TAVO_TRY(checked("cudaMemsetAsync", cudaMemsetAsync(d.d_res[0], 0, sizeof(DRes), d.stream)));
  const bool interleaved = dispatch_check(choice.profile, rot_of(choice), quiet, d.d_res[0],
                                          d.lanes_buf, count, d.stream);
  TAVO_TRY(checked("cudaLaunchKernel", cudaGetLastError()));
  // Slot 0's event is free: nothing is in flight.
  TAVO_TRY(signal_when_done(0));
  TAVO_TRY(await(0));
  TAVO_TRY(checked("cudaMemcpy", cudaMemcpy(lanes_out, d.lanes_buf, bytes, cudaMemcpyDeviceToHost)));
  if (interleaved) {
    for (std::uint32_t j = 0; j < count; ++j) lanes_out[j] = deinterleave(lanes_out[j]);
  }
  return DeviceResult::success();
}

bool time_both_rotation_forms() {
#if defined(TAVO_CUDA_CPU)
  return false;
#else
  return true;
#endif
}

int device_count() {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) {
    (void)cudaGetLastError();
    return 0;
  }
  return count;
}

namespace {

bool read_properties(int device, cudaDeviceProp& prop) {
  if (cudaGetDeviceProperties(&prop, device) != cudaSuccess) {
    (void)cudaGetLastError();
    return false;
  }
  return true;
}

}  // namespace

std::string device_name(int device) {
  cudaDeviceProp prop{};
  if (!read_properties(device, prop)) return "?";
  prop.name[sizeof(prop.name) - 1] = '\0';
  return prop.name;
}

std::uint64_t device_memory(int device) {
  cudaDeviceProp prop{};
  if (!read_properties(device, prop)) return 0;
  return static_cast<std::uint64_t>(prop.totalGlobalMem);
}

std::string device_pci_bus_id(int device) {
  char text[64] = {};
  if (cudaDeviceGetPCIBusId(text, static_cast<int>(sizeof text), device) != cudaSuccess) {
    (void)cudaGetLastError();   // a failed query is no error of the device's work
    return "";
  }
  return text;
}

namespace {

int device_attribute(cudaDeviceAttr attribute, int device) {
  int value = 0;
  if (cudaDeviceGetAttribute(&value, attribute, device) != cudaSuccess) {
    (void)cudaGetLastError();
    return 0;
  }
  return value;
}

}  // namespace

DeviceFigures device_figures(int device) {
  DeviceFigures figures;
  figures.cc_major = device_attribute(cudaDevAttrComputeCapabilityMajor, device);
  figures.cc_minor = device_attribute(cudaDevAttrComputeCapabilityMinor, device);
  figures.multiprocessors = device_attribute(cudaDevAttrMultiProcessorCount, device);
  figures.clock_khz = device_attribute(cudaDevAttrClockRate, device);
  return figures;
}

}  // namespace tavo
