#include "gpu/opencl/cl_context.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "gpu/opencl/cl_program.h"

namespace tavo::opencl {

namespace {

// How often a wait looks at the event besides being woken by its callback: a runtime may fail
// the work without ever calling back, and the running flag must be seen too.
constexpr std::chrono::milliseconds kLookInterval{50};
// What the destructor grants queued work before it leaves the context's objects to the runtime.
constexpr std::chrono::seconds kReleaseWait{2};

// Every kernel of the program runs in groups of this many work-items (reqd_work_group_size).
constexpr std::uint32_t kGroupSize = 256;
constexpr std::size_t kLocalSize = kGroupSize;   // as the enqueue calls take it
constexpr int kProfiles = 3;
constexpr std::uint32_t kValuesPerItem[kProfiles] = {1, 2, 4};
constexpr int kHalves = 0;        // form 0: 32-bit halves, values are header nonces
constexpr int kInterleaved = 1;   // form 1: bit-interleaved, values are counters
constexpr const char* kSearchKernel[kProfiles][kMaxForms] = {
    {"search_1", "il_search_1"}, {"search_2", "il_search_2"}, {"search_4", "il_search_4"}};
constexpr const char* kLanesKernel[kMaxForms] = {"lanes3", "il_lanes3"};
// A slot's job buffer holds either form's record.
constexpr std::size_t kJobBytes = std::max(sizeof(DJob), sizeof(il::DJobIL));

constexpr char kInterruptedText[] = "interrupted: the miner is stopping";

// Wakes the worker that waits for a batch: the runtime calls `on_complete` on a thread of its
// own once a registered event completes (or fails), so the worker sleeps on a condition
// variable with a timeout instead of inside the runtime, where a card that hangs would hold it
// for good. Each registration holds a reference, so the signal outlives every callback, also
// those that come after the context is gone.
struct Signal {
  Mutex mutex;
  std::condition_variable_any passed_cv;              // waited on with mutex
  std::uint64_t passed TAVO_GUARDED_BY(mutex) = 0;   // callbacks run so far

  std::uint64_t count() {
    MutexLock lock(mutex);
    return passed;
  }
  // Waits until a callback newer than `seen` has run, or `timeout` has passed.
  void wait_past(std::uint64_t seen, std::chrono::duration<double> timeout) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
    MutexLock lock(mutex);
    while (passed == seen) {
      if (passed_cv.wait_until(mutex, deadline) == std::cv_status::timeout) return;
    }
  }
};

void CL_CALLBACK on_complete(cl_event, cl_int, void* data) {
  const std::unique_ptr<std::shared_ptr<Signal>> reference(
      static_cast<std::shared_ptr<Signal>*>(data));
  Signal& signal = **reference;
  MutexLock lock(signal.mutex);
  ++signal.passed;
  signal.passed_cv.notify_all();
}

bool is_allocation_failure(cl_int err) {
  return err == CL_OUT_OF_HOST_MEMORY || err == CL_OUT_OF_RESOURCES ||
         err == CL_MEM_OBJECT_ALLOCATION_FAILURE;
}

// What a failed call of the host path means: an allocation failure, or a refusal.
DeviceResult refused(const char* call, cl_int err) {
  return DeviceResult::failure(
      is_allocation_failure(err) ? DeviceFault::kOutOfMemory : DeviceFault::kLaunchRefused,
      cl_failure(call, err));
}

// A context of `device` alone, on the platform that listed it; null with `err` set on failure.
cl_context device_context(const ClApi& cl, const ClDevice& device, cl_int& err) {
  const cl_context_properties properties[] = {
      CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(device.platform), 0};
  cl_context context = cl.clCreateContext(properties, 1, &device.device, nullptr, nullptr, &err);
  if (err == CL_SUCCESS && context != nullptr) return context;
  if (context != nullptr) cl.clReleaseContext(context);
  if (err == CL_SUCCESS) err = CL_INVALID_CONTEXT;   // no context, and the driver gave no reason
  return nullptr;
}

// What a failure of queued work means: the card gone, or a fault of the work.
DeviceFault late_fault(cl_int err) {
  return err == CL_OUT_OF_RESOURCES || err == CL_DEVICE_NOT_AVAILABLE ||
                 err == CL_CONTEXT_TERMINATED_KHR
             ? DeviceFault::kLost
             : DeviceFault::kKernelFault;
}

DeviceResult bad_request(const std::string& why) {
  return DeviceResult::failure(DeviceFault::kBadRequest, "bad request: " + why);
}

std::uint32_t round_up(std::uint32_t count, std::uint32_t step) {
  return (count + step - 1) / step * step;
}

}  // namespace

// Everything the context created. Handles are null until created; `ready` is set once all of
// them exist. The host copies live here, at addresses that do not move, because the runtime
// reads and writes them after the calls that queued the work have returned.
struct OpenClContext::State {
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_kernel search[kProfiles][kMaxForms] = {};
  cl_kernel lanes[kMaxForms] = {};
  // Why a kernel cannot be launched here (groups of 256 too large for the device); "" when it can.
  std::string search_refused[kProfiles][kMaxForms];
  std::string lanes_refused[kMaxForms];

  cl_mem job[2] = {};
  cl_mem result[2] = {};
  cl_event done[2] = {};            // the read of the slot's result; null once collected
  int slot_form[2] = {};
  alignas(8) unsigned char host_job[2][kJobBytes] = {};
  DRes host_result[2] = {};

  cl_mem check_job = nullptr;
  cl_mem lanes_buffer = nullptr;
  std::uint32_t lanes_capacity = 0;
  cl_event check_done = nullptr;    // a check's read still owed (its wait was interrupted)
  alignas(8) unsigned char check_host_job[kJobBytes] = {};
  std::vector<std::uint64_t> host_lanes;

  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  std::uint64_t launched = 0;
  std::uint64_t collected = 0;
  bool queued = false;              // work was ever queued: the destructor drains the queue
  bool ready = false;

  std::uint64_t in_flight() const { return launched - collected; }

  // Releases every object that exists, newest first.
  void release(const ClApi& cl) {
    for (cl_event& event : {std::ref(done[0]), std::ref(done[1]), std::ref(check_done)}) {
      if (event != nullptr) cl.clReleaseEvent(event);
      event = nullptr;
    }
    for (cl_mem& buffer : {std::ref(job[0]), std::ref(job[1]), std::ref(result[0]),
                           std::ref(result[1]), std::ref(check_job), std::ref(lanes_buffer)}) {
      if (buffer != nullptr) cl.clReleaseMemObject(buffer);
      buffer = nullptr;
    }
    lanes_capacity = 0;
    for (auto& row : search) {
      for (cl_kernel& kernel : row) {
        if (kernel != nullptr) cl.clReleaseKernel(kernel);
        kernel = nullptr;
      }
    }
    for (cl_kernel& kernel : lanes) {
      if (kernel != nullptr) cl.clReleaseKernel(kernel);
      kernel = nullptr;
    }
    if (program != nullptr) cl.clReleaseProgram(program);
    if (queue != nullptr) cl.clReleaseCommandQueue(queue);
    if (context != nullptr) cl.clReleaseContext(context);
    program = nullptr;
    queue = nullptr;
    context = nullptr;
    ready = false;
  }
};

OpenClContext::OpenClContext(const ClApi& cl, const ClDevice& device)
    : cl_(cl), device_(device), state_(std::make_unique<State>()) {
  table_.profiles = kProfiles;
  table_.forms = kMaxForms;
  for (int p = 0; p < kProfiles; ++p) {
    table_.kernel[p][kHalves] = {kValuesPerItem[p] * kGroupSize, NonceOrder::kPlain};
    table_.kernel[p][kInterleaved] = {kValuesPerItem[p] * kGroupSize, NonceOrder::kSpread};
  }
  // A CPU device's ranking of the forms says nothing about any card.
  table_.time_every_form = device.gpu;
}

OpenClContext::~OpenClContext() {
  if (hung_) {
    keep_for_the_runtime(std::move(state_));
    return;
  }
  State& s = *state_;
  if (s.queued) {
    // Host copies may be freed only once the queue holds nothing that reads or writes them.
    cl_event drained = nullptr;
    if (cl_.clEnqueueMarkerWithWaitList(s.queue, 0, nullptr, &drained) != CL_SUCCESS ||
        cl_.clFlush(s.queue) != CL_SUCCESS) {
      if (drained != nullptr) cl_.clReleaseEvent(drained);
      keep_for_the_runtime(std::move(state_));
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      cl_int status = CL_QUEUED;
      const bool known = cl_.clGetEventInfo(drained, CL_EVENT_COMMAND_EXECUTION_STATUS,
                                            sizeof status, &status, nullptr) == CL_SUCCESS;
      // Done, or failed: either way the runtime is through with the queue's work.
      if (known && status <= CL_COMPLETE) break;
      if (!known || std::chrono::steady_clock::now() - start >= kReleaseWait) {
        keep_for_the_runtime(std::move(state_));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cl_.clReleaseEvent(drained);
  }
  s.release(cl_);
}

DeviceResult OpenClContext::finish(DeviceResult failure) {
  final_ = failure;
  return failure;
}

DeviceResult OpenClContext::initialise() {
  State& s = *state_;
  if (s.ready) return DeviceResult::success();
  DeviceResult result = [&]() -> DeviceResult {
    cl_int err = CL_SUCCESS;
    s.context = device_context(cl_, device_, err);
    if (s.context == nullptr) return refused("clCreateContext", err);
    s.queue = cl_.clCreateCommandQueue(s.context, device_.device, 0, &err);
    if (err != CL_SUCCESS) return refused("clCreateCommandQueue", err);

    ProgramBuild build = build_program(cl_, s.context, device_);
    if (!build.result.ok()) {
      // The same source would fail the same way: the context is done.
      return finish(std::move(build.result));
    }
    s.program = build.program;

    // Creates a kernel and notes why it cannot run here when the device cannot run it in
    // groups of kGroupSize (a driver would refuse every launch of it).
    const auto make_kernel = [&](const char* name, cl_kernel& kernel, std::string& why_not) {
      kernel = cl_.clCreateKernel(s.program, name, &err);
      if (err != CL_SUCCESS) {
        return finish(DeviceResult::failure(
            DeviceFault::kBuildFailed, device_.name + ": the OpenCL program has no kernel " +
                                           name + ": " + cl_failure("clCreateKernel", err)));
      }
      std::size_t most = 0;
      err = cl_.clGetKernelWorkGroupInfo(kernel, device_.device, CL_KERNEL_WORK_GROUP_SIZE,
                                         sizeof most, &most, nullptr);
      if (err != CL_SUCCESS) return refused("clGetKernelWorkGroupInfo", err);
      if (most < kGroupSize) {
        why_not = std::string(name) + " runs in groups of at most " + std::to_string(most) +
                  " work-items on " + device_.name + ", it needs " + std::to_string(kGroupSize);
      }
      return DeviceResult::success();
    };
    for (int p = 0; p < kProfiles; ++p) {
      for (int f = 0; f < kMaxForms; ++f) {
        DeviceResult made =
            make_kernel(kSearchKernel[p][f], s.search[p][f], s.search_refused[p][f]);
        if (!made.ok()) return made;
      }
    }
    for (int f = 0; f < kMaxForms; ++f) {
      DeviceResult made = make_kernel(kLanesKernel[f], s.lanes[f], s.lanes_refused[f]);
      if (!made.ok()) return made;
    }

    const auto make_buffer = [&](cl_mem_flags flags, std::size_t size, cl_mem& buffer) {
      buffer = cl_.clCreateBuffer(s.context, flags, size, nullptr, &err);
      return err == CL_SUCCESS;
    };
    for (int slot = 0; slot < 2; ++slot) {
      if (!make_buffer(CL_MEM_READ_ONLY, kJobBytes, s.job[slot]) ||
          !make_buffer(CL_MEM_READ_WRITE, sizeof(DRes), s.result[slot])) {
        return refused("clCreateBuffer", err);
      }
    }
    if (!make_buffer(CL_MEM_READ_ONLY, kJobBytes, s.check_job)) {
      return refused("clCreateBuffer", err);
    }
    return DeviceResult::success();
  }();
  if (!result.ok()) {
    // Undo the partial set-up; unless the failure ended the context, a later call starts over.
    s.release(cl_);
    return result;
  }
  s.ready = true;
  return result;
}

DeviceResult OpenClContext::request_ok(KernelChoice choice, std::uint32_t count,
                                       std::uint64_t max_in_flight) const {
  if (!table_.valid(choice)) {
    return bad_request("no kernel of profile " + std::to_string(choice.profile) + ", form " +
                       std::to_string(choice.form));
  }
  const std::uint32_t granularity = table_.granularity(choice);
  if (count == 0 || count % granularity != 0) {
    return bad_request("a count of " + std::to_string(count) + " is no multiple of " +
                       std::to_string(granularity));
  }
  if (state_->in_flight() > max_in_flight) {
    return bad_request(std::to_string(state_->in_flight()) + " batches in flight");
  }
  return DeviceResult::success();
}

DeviceResult OpenClContext::launch(KernelChoice choice, const DJob& job, std::uint32_t count) {
  if (!final_.ok()) return final_;
  DeviceResult result = request_ok(choice, count, 1);
  if (result.ok()) result = initialise();
  if (!result.ok()) return result;
  State& s = *state_;
  const int p = choice.profile;
  const int f = choice.form;
  if (!s.search_refused[p][f].empty()) {
    return DeviceResult::failure(DeviceFault::kLaunchRefused, s.search_refused[p][f]);
  }
  const int slot = static_cast<int>(s.launched % 2);
  std::size_t job_bytes = sizeof job;
  if (f == kInterleaved) {
    const il::DJobIL record = make_djob_il(job);
    std::memcpy(s.host_job[slot], &record, sizeof record);
    job_bytes = sizeof record;
  } else {
    std::memcpy(s.host_job[slot], &job, sizeof job);
  }
  cl_kernel kernel = s.search[p][f];
  cl_int err = cl_.clSetKernelArg(kernel, 0, sizeof(cl_mem), &s.job[slot]);
  if (err == CL_SUCCESS) err = cl_.clSetKernelArg(kernel, 1, sizeof(cl_mem), &s.result[slot]);
  if (err != CL_SUCCESS) return refused("clSetKernelArg", err);

  // From the first queued command on, a failure ends the context: work already queued has no
  // event to wait for, and may still read the slot's host copy.
  err = cl_.clEnqueueWriteBuffer(s.queue, s.job[slot], CL_FALSE, 0, job_bytes, s.host_job[slot],
                                 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return refused("clEnqueueWriteBuffer", err);
  s.queued = true;
  const cl_uint zero = 0;
  err = cl_.clEnqueueFillBuffer(s.queue, s.result[slot], &zero, sizeof zero, 0, sizeof(DRes), 0,
                                nullptr, nullptr);
  if (err != CL_SUCCESS) return finish(refused("clEnqueueFillBuffer", err));
  const std::size_t global = count / kValuesPerItem[p];
  err = cl_.clEnqueueNDRangeKernel(s.queue, kernel, 1, nullptr, &global, &kLocalSize, 0, nullptr,
                                   nullptr);
  if (err != CL_SUCCESS) return finish(refused("clEnqueueNDRangeKernel", err));
  err = cl_.clEnqueueReadBuffer(s.queue, s.result[slot], CL_FALSE, 0, sizeof(DRes),
                                &s.host_result[slot], 0, nullptr, &s.done[slot]);
  if (err != CL_SUCCESS) return finish(refused("clEnqueueReadBuffer", err));
  auto* reference = new std::shared_ptr<Signal>(s.signal);
  err = cl_.clSetEventCallback(s.done[slot], CL_COMPLETE, &on_complete, reference);
  if (err != CL_SUCCESS) {
    delete reference;
    return finish(refused("clSetEventCallback", err));
  }
  err = cl_.clFlush(s.queue);
  if (err != CL_SUCCESS) return finish(refused("clFlush", err));
  s.slot_form[slot] = f;
  ++s.launched;
  return DeviceResult::success();
}

DeviceResult OpenClContext::collect(DRes& out) {
  if (!final_.ok()) return final_;
  State& s = *state_;
  if (s.in_flight() == 0) return bad_request("nothing in flight");
  const int slot = static_cast<int>(s.collected % 2);
  DeviceResult waited = await(s.done[slot]);
  if (!waited.ok()) return waited;
  std::memcpy(&out, &s.host_result[slot], sizeof out);
  if (s.slot_form[slot] == kInterleaved) {
    const std::uint32_t stored = std::min(out.count, kResultSlots);
    for (std::uint32_t i = 0; i < stored; ++i) {
      out.nonce[i] = header_nonce(NonceOrder::kSpread, out.nonce[i]);
    }
  }
  cl_.clReleaseEvent(s.done[slot]);
  s.done[slot] = nullptr;
  ++s.collected;
  return DeviceResult::success();
}

DeviceResult OpenClContext::check(KernelChoice choice, const DJob& job, std::uint32_t count,
                                  std::uint64_t* lanes_out) {
  if (!final_.ok()) return final_;
  DeviceResult result = request_ok(choice, count, 0);
  if (result.ok() && lanes_out == nullptr) result = bad_request("no room for the lanes");
  if (result.ok()) result = initialise();
  if (!result.ok()) return result;
  State& s = *state_;
  const int f = choice.form;
  if (!s.lanes_refused[f].empty()) {
    return DeviceResult::failure(DeviceFault::kLaunchRefused, s.lanes_refused[f]);
  }
  // A check whose wait was interrupted still owes its read into the host copies reused here.
  if (s.check_done != nullptr) {
    DeviceResult owed = await(s.check_done);
    if (!owed.ok()) return owed;
    cl_.clReleaseEvent(s.check_done);
    s.check_done = nullptr;
  }
  const std::uint32_t global = round_up(count, kGroupSize);
  cl_int err = CL_SUCCESS;
  if (s.lanes_capacity < global) {
    if (s.lanes_buffer != nullptr) cl_.clReleaseMemObject(s.lanes_buffer);
    s.lanes_capacity = 0;
    s.lanes_buffer = cl_.clCreateBuffer(s.context, CL_MEM_WRITE_ONLY,
                                        sizeof(std::uint64_t) * global, nullptr, &err);
    if (err != CL_SUCCESS) {
      s.lanes_buffer = nullptr;
      return refused("clCreateBuffer", err);
    }
    s.lanes_capacity = global;
  }
  s.host_lanes.resize(count);

  std::size_t job_bytes = sizeof job;
  if (f == kInterleaved) {
    const il::DJobIL record = make_djob_il(job);
    std::memcpy(s.check_host_job, &record, sizeof record);
    job_bytes = sizeof record;
  } else {
    std::memcpy(s.check_host_job, &job, sizeof job);
  }
  cl_kernel kernel = s.lanes[f];
  const cl_uint values = count;
  err = cl_.clSetKernelArg(kernel, 0, sizeof(cl_mem), &s.check_job);
  if (err == CL_SUCCESS) err = cl_.clSetKernelArg(kernel, 1, sizeof(cl_mem), &s.lanes_buffer);
  if (err == CL_SUCCESS) err = cl_.clSetKernelArg(kernel, 2, sizeof values, &values);
  if (err != CL_SUCCESS) return refused("clSetKernelArg", err);

  err = cl_.clEnqueueWriteBuffer(s.queue, s.check_job, CL_FALSE, 0, job_bytes, s.check_host_job,
                                 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return refused("clEnqueueWriteBuffer", err);
  s.queued = true;
  const std::size_t global_size = global;
  err = cl_.clEnqueueNDRangeKernel(s.queue, kernel, 1, nullptr, &global_size, &kLocalSize, 0,
                                   nullptr, nullptr);
  if (err != CL_SUCCESS) return finish(refused("clEnqueueNDRangeKernel", err));
  err = cl_.clEnqueueReadBuffer(s.queue, s.lanes_buffer, CL_FALSE, 0,
                                sizeof(std::uint64_t) * count, s.host_lanes.data(), 0, nullptr,
                                &s.check_done);
  if (err != CL_SUCCESS) return finish(refused("clEnqueueReadBuffer", err));
  auto* reference = new std::shared_ptr<Signal>(s.signal);
  err = cl_.clSetEventCallback(s.check_done, CL_COMPLETE, &on_complete, reference);
  if (err != CL_SUCCESS) {
    delete reference;
    return finish(refused("clSetEventCallback", err));
  }
  err = cl_.clFlush(s.queue);
  if (err != CL_SUCCESS) return finish(refused("clFlush", err));

  result = await(s.check_done);
  if (!result.ok()) return result;
  cl_.clReleaseEvent(s.check_done);
  s.check_done = nullptr;
  for (std::uint32_t j = 0; j < count; ++j) {
    lanes_out[j] = f == kInterleaved ? deinterleave(s.host_lanes[j]) : s.host_lanes[j];
  }
  return DeviceResult::success();
}

DeviceResult OpenClContext::await(cl_event event) {
  Signal& signal = *state_->signal;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Read before the status, so that a callback between the two still ends the sleep below.
    const std::uint64_t seen = signal.count();
    cl_int status = CL_QUEUED;
    const cl_int err = cl_.clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status,
                                          &status, nullptr);
    if (err != CL_SUCCESS) {
      return finish(DeviceResult::failure(late_fault(err), cl_failure("clGetEventInfo", err)));
    }
    if (status == CL_COMPLETE) return DeviceResult::success();
    if (status < 0) {
      return finish(DeviceResult::failure(
          late_fault(status),
          std::string("the work queued on the card failed (clGetEventInfo: its status is ") +
              cl_error_name(status) + ")"));
    }
    if (running_ != nullptr && !running_->load()) {
      return DeviceResult::failure(DeviceFault::kInterrupted, kInterruptedText);
    }
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    if (waited >= wait_limit_) {
      hung_ = true;
      char text[160];
      std::snprintf(text, sizeof text,
                    "the card stopped responding: work it was given did not complete within "
                    "%.1f s",
                    wait_limit_.count());
      return finish(DeviceResult::failure(DeviceFault::kHung, text));
    }
    signal.wait_past(seen, std::min<std::chrono::duration<double>>(kLookInterval,
                                                                   wait_limit_ - waited));
  }
}

void OpenClContext::keep_for_the_runtime(std::unique_ptr<State> state) {
  static Mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<State>>();   // never destroyed
  MutexLock lock(mutex);
  kept->push_back(std::move(state));
}

std::unique_ptr<DeviceContext> open_context(int index) {
  const ClDevice* device = census_device(index);
  if (device == nullptr) return nullptr;
  return std::make_unique<OpenClContext>(opencl_library().api, *device);
}

DeviceResult check_program(int index) {
  const ClDevice* device = census_device(index);
  if (device == nullptr) {
    return DeviceResult::failure(DeviceFault::kBadRequest,
                                 "no OpenCL device " + std::to_string(index));
  }
  const ClApi& cl = opencl_library().api;
  cl_int err = CL_SUCCESS;
  cl_context context = device_context(cl, *device, err);
  if (context == nullptr) {
    DeviceResult failure = refused("clCreateContext", err);
    return DeviceResult::failure(failure.fault, device->name + ": " + failure.text);
  }
  ProgramBuild build = build_program(cl, context, *device);
  if (build.program != nullptr) cl.clReleaseProgram(build.program);
  cl.clReleaseContext(context);
  return build.result;
}

}  // namespace tavo::opencl
