// Internals of the CPU stand-in of the CUDA runtime, shared by its source files: the process-wide
// state (configuration, fault plan and counters, live objects, call counts), the per-thread
// current device and last error, and the stream executor. Not for use outside platform/.
//
// Locking: Runtime::mutex_ guards the fault counters, the device error states and the object
// registries; each Stream has its own mutex for its queue, each Event one for its record; the
// block pool has its own. The members each one guards are declared with TAVO_GUARDED_BY (clang
// checks them). No code holds two of them at once, and no lock is held while an operation or a
// kernel block runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "platform/cuda_runtime_cpu.h"
#include "platform/cuda_runtime_cpu_testing.h"

namespace tavo_cpu {

inline constexpr int kMaxDevices = 64;

// ---- Fault plan ---------------------------------------------------------------------------------

enum class FaultKind { kLaunch, kExec, kHang, kMalloc, kHostAlloc, kProps, kWrong, kSticky };
enum class KernelFamily { kPlain, kInterleaved };
// How a kernel rotates, as its launch says.
enum class KernelForm { kFunnel, kMultiply };

struct FaultRule {
  FaultKind kind = FaultKind::kLaunch;
  int device = -1;              // -1: every device
  std::uint64_t after = 0;      // launch, exec, malloc, hostalloc: calls that still succeed
  // wrong: the kernels it breaks, by family or by rotation form (one of the two is set)
  std::optional<KernelFamily> family;
  std::optional<KernelForm> form;
  bool search_only = false;     // wrong=il-search: the search kernels only, not il::lanes3
  cudaError_t code = cudaSuccess;   // launch, exec: the error it causes
  bool process_wide = false;    // sticky=process: a kernel fault breaks every device
};

// Parses "kind[@device][=value],..." into rules; false (with `error` set) on any bad rule.
bool parse_fault_plan(const std::string& text, std::vector<FaultRule>* rules, std::string* error);

// ---- Streams ------------------------------------------------------------------------------------

}  // namespace tavo_cpu

// The object behind a cudaStream_t: a queue of operations run in order by its executor thread.
struct tavo_cpu::Stream {
  Stream(int dev, unsigned stream_flags);
  ~Stream();   // runs what is queued, then joins the executor
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues `op`; returns the sequence number the stream reaches once `op` has run.
  std::uint64_t enqueue(std::function<void()> op);
  // Sequence number of the last queued operation (0: none yet).
  std::uint64_t last_enqueued();
  // Sleeps until every operation up to `sequence` has run.
  void wait_for(std::uint64_t sequence);
  // Whether every operation up to `sequence` has run; never waits.
  bool reached(std::uint64_t sequence);

  int device() const { return device_; }
  unsigned flags() const { return flags_; }

 private:
  void run();

  const int device_;       // fixed after construction
  const unsigned flags_;   // fixed after construction
  tavo::Mutex mutex_;
  std::condition_variable_any changed_;   // waited on with mutex_
  std::deque<std::function<void()>> ops_ TAVO_GUARDED_BY(mutex_);
  std::uint64_t enqueued_ TAVO_GUARDED_BY(mutex_) = 0;
  std::uint64_t completed_ TAVO_GUARDED_BY(mutex_) = 0;
  bool closing_ TAVO_GUARDED_BY(mutex_) = false;
  std::thread executor_;
};

// The object behind a cudaEvent_t: the stream and sequence number of its last record.
struct tavo_cpu::Event {
  explicit Event(unsigned event_flags) : flags(event_flags) {}

  const unsigned flags;
  tavo::Mutex mutex;
  std::shared_ptr<Stream> stream TAVO_GUARDED_BY(mutex);   // null until recorded
  std::uint64_t sequence TAVO_GUARDED_BY(mutex) = 0;
};

struct tavo_cpu::KernelHandle {
  std::string name;
  KernelFamily family;
  KernelForm form;
  bool search;   // a search kernel (appends candidates), not a lane-computing one
};

namespace tavo_cpu {

// ---- Process-wide state -------------------------------------------------------------------------

enum class Entry {
  kGetDeviceCount, kGetDeviceProperties, kSetDevice, kGetDevice, kSetDeviceFlags,
  kDeviceSynchronize, kMalloc, kFree, kHostAlloc, kFreeHost, kMemsetAsync, kMemcpyAsync, kMemcpy,
  kStreamCreateWithFlags, kStreamSynchronize, kStreamDestroy, kEventCreateWithFlags,
  kEventRecord, kEventSynchronize, kEventDestroy, kGetLastError, kPeekAtLastError,
  kGetErrorString, kDeviceGetAttribute, kDeviceGetPCIBusId, kStreamQuery, kEventQuery,
  kLaunchHostFunc, kLaunch, kCount
};
const char* entry_name(Entry entry);

enum class BufferKind { kDevice, kHost };

class Runtime {
 public:
  // The one instance, configured from the environment on first use; never destroyed, so that
  // executor and pool threads may still be parked when the process exits.
  static Runtime& get();

  void count(Entry entry);
  std::uint64_t calls(int entry_index) const;

  // Devices this process sees: the host's cards (TAVO_CPU_DEVICES, in PCI bus order) as
  // CUDA_VISIBLE_DEVICES selects and orders them.
  int device_count();
  bool valid_device(int device);
  // The card behind an ordinal (its index in PCI bus order); -1 for an invalid ordinal.
  int physical_device(int device);

  // The compute capability every stand-in device reports (TAVO_CPU_CC, default 8.9). Launches
  // on a capability the build's device code does not serve fail as on such a card.
  int cc_major() const { return cc_major_; }
  int cc_minor() const { return cc_minor_; }
  // The driver's CUDA version (TAVO_CPU_DRIVER, default the runtime's own; 0: no driver) and the
  // error every start-up query returns (TAVO_CPU_INIT_ERROR: 803, 804 or 46, as a driver
  // mismatch, a forward-compatibility package on an unsupported card or a busy exclusive-process
  // GPU give; cudaSuccess by default).
  int driver_version() const { return driver_version_; }
  cudaError_t init_error() const { return init_error_; }

  // Fault plan. Each returns whether the call it names must fail (or misbehave), counting the
  // call where the rule counts calls.
  bool props_fault(int device);
  bool alloc_fault(BufferKind kind, int device);
  // The error a launch or a running kernel meets (cudaSuccess: none).
  cudaError_t launch_fault(int device);
  cudaError_t exec_fault(int device);
  // Whether the kernel about to run on `device` hangs: it then calls wait_while_hung, which
  // returns only when `configure` replaces the plan (the kernel then ends without running).
  bool hang_fault(int device);
  void wait_while_hung();
  bool wrong_fault(int device, const KernelHandle& kernel);

  // A device's sticky error (cudaSuccess when healthy): set by a failing kernel, reported by
  // every later synchronisation, launch, copy and allocation on the device, or on every device
  // when the plan says `sticky=process` (a card may take the whole process down with it).
  cudaError_t device_error(int device);
  void set_device_error(int device, cudaError_t error);

  // Buffer registry. `find` gives the device of the allocation holding [ptr, ptr + size) and its
  // kind; false when no live allocation holds the whole range.
  void add_buffer(void* ptr, std::size_t size, BufferKind kind, int device);
  bool remove_buffer(void* ptr, BufferKind kind, int* device);
  bool find_buffer(const void* ptr, std::size_t size, BufferKind* kind, int* device);

  // Stream and event registries (handles given out and not yet destroyed).
  void add_stream(std::shared_ptr<Stream> stream);
  std::shared_ptr<Stream> find_stream(const Stream* handle);
  std::shared_ptr<Stream> take_stream(const Stream* handle);
  std::shared_ptr<Stream> default_stream(int device);
  std::vector<std::shared_ptr<Stream>> device_streams(int device);
  void add_event(std::unique_ptr<Event> event);
  bool has_event(const Event* handle);
  std::unique_ptr<Event> take_event(const Event* handle);

  LiveObjects live();
  bool configure(int devices, const std::string& plan, std::string* error);

 private:
  Runtime();

  struct DeviceState {
    std::uint64_t mallocs = 0;
    std::uint64_t host_allocs = 0;
    std::uint64_t launches = 0;
    std::uint64_t executions = 0;
    std::uint64_t runs = 0;   // kernels that reached execution, for the hang rule
    cudaError_t error = cudaSuccess;
    std::shared_ptr<Stream> default_stream;
  };
  struct Buffer {
    std::size_t size;
    BufferKind kind;
    int device;
  };
  const FaultRule* rule_for(FaultKind kind, int device) const TAVO_REQUIRES(mutex_);
  void apply_visibility() TAVO_REQUIRES(mutex_);

  std::atomic<std::uint64_t> calls_[static_cast<int>(Entry::kCount)] = {};
  int cc_major_ = 8;                                              // fixed after construction
  int cc_minor_ = 9;                                              // fixed after construction
  int driver_version_ = kStandInRuntimeVersion;                   // fixed after construction
  cudaError_t init_error_ = cudaSuccess;                          // fixed after construction
  mutable tavo::Mutex mutex_;
  int physical_count_ TAVO_GUARDED_BY(mutex_) = 1;
  std::vector<int> visible_ TAVO_GUARDED_BY(mutex_){0};
  std::string visible_text_;                                      // fixed after construction
  bool visible_set_ = false;                                      // fixed after construction
  std::vector<FaultRule> rules_ TAVO_GUARDED_BY(mutex_);
  cudaError_t process_error_ TAVO_GUARDED_BY(mutex_) = cudaSuccess;
  std::uint64_t plan_generation_ TAVO_GUARDED_BY(mutex_) = 0;
  std::condition_variable_any plan_replaced_;                     // waited on with mutex_
  std::vector<DeviceState> devices_ TAVO_GUARDED_BY(mutex_);
  std::map<std::uintptr_t, Buffer> buffers_ TAVO_GUARDED_BY(mutex_);
  std::map<const Stream*, std::shared_ptr<Stream>> streams_ TAVO_GUARDED_BY(mutex_);
  std::map<const Event*, std::unique_ptr<Event>> events_ TAVO_GUARDED_BY(mutex_);
};

// The calling thread's current device (0 until cudaSetDevice).
int& current_device();
// Records `error` as the calling thread's last error and returns it.
cudaError_t fail(cudaError_t error);
// The stream a call addresses: `handle`, or the current device's default stream for null.
// Null result, with the error recorded and stored in `error`, when the handle is unknown or the
// current device unusable.
std::shared_ptr<Stream> resolve_stream(cudaStream_t handle, cudaError_t* error);

// Runs every block of a grid on the shared pool; returns when all have run.
void run_grid(dim3 grid, const std::function<void(dim3)>& run_block);
// Number of threads in the block pool.
int pool_threads();

}  // namespace tavo_cpu
