// Process-wide state of the CPU stand-in: configuration from the environment, the fault plan and
// its counters, the registries of live objects, call counts, error texts, and the test hooks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cuda_runtime_cpu_internal.h"

namespace tavo_cpu {
namespace {

thread_local int t_current_device = 0;
thread_local cudaError_t t_last_error = cudaSuccess;

bool parse_count(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  *value = v;
  return true;
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool parse_rule(const std::string& text, FaultRule* rule, std::string* error) {
  std::string kind = text;
  std::string device;
  std::string value;
  bool has_value = false;
  if (const auto eq = kind.find('='); eq != std::string::npos) {
    value = kind.substr(eq + 1);
    kind.resize(eq);
    has_value = true;
  }
  if (const auto at = kind.find('@'); at != std::string::npos) {
    device = kind.substr(at + 1);
    kind.resize(at);
    std::uint64_t d = 0;
    if (!parse_count(device, &d) || d >= kMaxDevices) {
      *error = "bad device in fault rule '" + text + "'";
      return false;
    }
    rule->device = static_cast<int>(d);
  }
  static const struct {
    const char* name;
    FaultKind kind;
  } kKinds[] = {{"launch", FaultKind::kLaunch}, {"exec", FaultKind::kExec},
                {"hang", FaultKind::kHang},     {"malloc", FaultKind::kMalloc},
                {"hostalloc", FaultKind::kHostAlloc}, {"props", FaultKind::kProps},
                {"wrong", FaultKind::kWrong},   {"sticky", FaultKind::kSticky}};
  bool known = false;
  for (const auto& k : kKinds) {
    if (kind == k.name) {
      rule->kind = k.kind;
      known = true;
    }
  }
  if (!known) {
    *error = "unknown fault kind in '" + text + "'";
    return false;
  }
  switch (rule->kind) {
    case FaultKind::kWrong:
      if (value == "plain") {
        rule->family = KernelFamily::kPlain;
      } else if (value == "il") {
        rule->family = KernelFamily::kInterleaved;
      } else if (value == "il-search") {
        rule->family = KernelFamily::kInterleaved;
        rule->search_only = true;
      } else if (value == "funnel") {
        rule->form = KernelForm::kFunnel;
      } else if (value == "multiply") {
        rule->form = KernelForm::kMultiply;
      } else {
        *error = "fault rule '" + text + "' needs =plain, =il, =il-search, =funnel or =multiply";
        return false;
      }
      return true;
    case FaultKind::kProps:
      if (has_value) {
        *error = "fault rule '" + text + "' takes no value";
        return false;
      }
      return true;
    case FaultKind::kSticky:
      if (rule->device >= 0 || (value != "device" && value != "process")) {
        *error = "fault rule '" + text + "' must be sticky=device or sticky=process";
        return false;
      }
      rule->process_wide = value == "process";
      return true;
    case FaultKind::kLaunch:
    case FaultKind::kExec: {
      // K[:CODE]: the codes each can give on a real card. A refused launch is reported at
      // once and only for that launch; a kernel fault is reported later and sticks.
      const bool launch = rule->kind == FaultKind::kLaunch;
      rule->code = launch ? cudaErrorLaunchOutOfResources : cudaErrorLaunchFailure;
      std::string count = value;
      if (const auto colon = value.find(':'); colon != std::string::npos) {
        count = value.substr(0, colon);
        std::uint64_t code = 0;
        const bool known =
            parse_count(value.substr(colon + 1), &code) &&
            (launch ? (code == cudaErrorNoKernelImageForDevice ||
                       code == cudaErrorLaunchOutOfResources)
                    : (code == cudaErrorIllegalAddress || code == cudaErrorLaunchTimeout ||
                       code == cudaErrorLaunchFailure));
        if (!known) {
          *error = "bad error code in fault rule '" + text + "' (launch: 209 or 701; exec: 700, 702 or 719)";
          return false;
        }
        rule->code = static_cast<cudaError_t>(code);
      }
      if (has_value && !parse_count(count, &rule->after)) {
        *error = "bad count in fault rule '" + text + "'";
        return false;
      }
      return true;
    }
    default:
      if (has_value && !parse_count(value, &rule->after)) {
        *error = "bad count in fault rule '" + text + "'";
        return false;
      }
      return true;
  }
}

}  // namespace

bool parse_fault_plan(const std::string& text, std::vector<FaultRule>* rules, std::string* error) {
  std::vector<FaultRule> parsed;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = trim(text.substr(start, end - start));
    if (!item.empty()) {
      FaultRule rule;
      if (!parse_rule(item, &rule, error)) return false;
      parsed.push_back(rule);
    }
    start = end + 1;
  }
  *rules = std::move(parsed);
  return true;
}

const char* entry_name(Entry entry) {
  static const char* const kNames[] = {
      "cudaGetDeviceCount", "cudaGetDeviceProperties", "cudaSetDevice", "cudaGetDevice",
      "cudaSetDeviceFlags", "cudaDeviceSynchronize", "cudaMalloc", "cudaFree", "cudaHostAlloc",
      "cudaFreeHost", "cudaMemsetAsync", "cudaMemcpyAsync", "cudaMemcpy",
      "cudaStreamCreateWithFlags", "cudaStreamSynchronize", "cudaStreamDestroy",
      "cudaEventCreateWithFlags", "cudaEventRecord", "cudaEventSynchronize", "cudaEventDestroy",
      "cudaGetLastError", "cudaPeekAtLastError", "cudaGetErrorString", "cudaDeviceGetAttribute",
      "cudaDeviceGetPCIBusId", "cudaStreamQuery", "cudaEventQuery", "cudaLaunchHostFunc", "launch"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<int>(Entry::kCount));
  return kNames[static_cast<int>(entry)];
}

Runtime& Runtime::get() {
  static Runtime* const instance = new Runtime();
  return *instance;
}

Runtime::Runtime() : devices_(kMaxDevices) {
  if (const char* env = std::getenv("TAVO_CPU_DEVICES"); env != nullptr && *env != '\0') {
    std::uint64_t n = 0;
    if (parse_count(env, &n) && n <= kMaxDevices) {
      physical_count_ = static_cast<int>(n);
    } else {
      std::fprintf(stderr, "CPU stand-in: ignoring TAVO_CPU_DEVICES='%s' (0..%d)\n", env,
                   kMaxDevices);
    }
  }
  if (const char* env = std::getenv("CUDA_VISIBLE_DEVICES"); env != nullptr) {
    visible_set_ = true;
    visible_text_ = env;
  }
  apply_visibility();
  if (const char* env = std::getenv("TAVO_CPU_CC"); env != nullptr && *env != '\0') {
    int major = 0, minor = 0;
    char end = 0;
    if (std::sscanf(env, "%d.%d%c", &major, &minor, &end) == 2 && major >= 1 && major <= 99 &&
        minor >= 0 && minor <= 9) {
      cc_major_ = major;
      cc_minor_ = minor;
    } else {
      std::fprintf(stderr, "CPU stand-in: ignoring TAVO_CPU_CC='%s' (major.minor)\n", env);
    }
  }
  if (const char* env = std::getenv("TAVO_CPU_DRIVER"); env != nullptr && *env != '\0') {
    std::uint64_t v = 0;
    if (parse_count(env, &v) && v <= 99999) {
      driver_version_ = static_cast<int>(v);
    } else {
      std::fprintf(stderr, "CPU stand-in: ignoring TAVO_CPU_DRIVER='%s' (0..99999)\n", env);
    }
  }
  if (const char* env = std::getenv("TAVO_CPU_INIT_ERROR"); env != nullptr && *env != '\0') {
    std::uint64_t v = 0;
    if (parse_count(env, &v) && (v == cudaErrorSystemDriverMismatch ||
                                 v == cudaErrorCompatNotSupportedOnDevice ||
                                 v == cudaErrorDevicesUnavailable)) {
      init_error_ = static_cast<cudaError_t>(v);
    } else {
      std::fprintf(stderr, "CPU stand-in: ignoring TAVO_CPU_INIT_ERROR='%s' (803, 804 or 46)\n",
                   env);
    }
  }
  if (const char* env = std::getenv("TAVO_CPU_FAULTS"); env != nullptr) {
    std::string error;
    if (!parse_fault_plan(env, &rules_, &error)) {
      std::fprintf(stderr, "CPU stand-in: ignoring TAVO_CPU_FAULTS: %s\n", error.c_str());
    }
  }
}

void Runtime::count(Entry entry) {
  calls_[static_cast<int>(entry)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Runtime::calls(int entry_index) const {
  return calls_[entry_index].load(std::memory_order_relaxed);
}

int Runtime::device_count() {
  tavo::MutexLock lock(mutex_);
  return static_cast<int>(visible_.size());
}

bool Runtime::valid_device(int device) { return device >= 0 && device < device_count(); }

int Runtime::physical_device(int device) {
  tavo::MutexLock lock(mutex_);
  if (device < 0 || device >= static_cast<int>(visible_.size())) return -1;
  return visible_[static_cast<std::size_t>(device)];
}

// As the driver reads CUDA_VISIBLE_DEVICES: a comma-separated list of card indices, taken in the
// order given, up to the first entry that is not a card of this host (or names one again); an
// empty list, or one whose first entry is invalid ("-1" is the usual way), hides every card.
// UUIDs are not modelled: an entry that is not a decimal index counts as invalid.
void Runtime::apply_visibility() {
  visible_.clear();
  if (!visible_set_) {
    for (int card = 0; card < physical_count_; ++card) visible_.push_back(card);
    return;
  }
  std::size_t start = 0;
  while (start <= visible_text_.size()) {
    std::size_t end = visible_text_.find(',', start);
    if (end == std::string::npos) end = visible_text_.size();
    std::uint64_t card = 0;
    const std::string entry = visible_text_.substr(start, end - start);
    if (!parse_count(entry.c_str(), &card) || card >= static_cast<std::uint64_t>(physical_count_) ||
        std::find(visible_.begin(), visible_.end(), static_cast<int>(card)) != visible_.end()) {
      return;
    }
    visible_.push_back(static_cast<int>(card));
    start = end + 1;
  }
}

const FaultRule* Runtime::rule_for(FaultKind kind, int device) const {
  for (const FaultRule& rule : rules_) {
    if (rule.kind == kind && (rule.device < 0 || rule.device == device)) return &rule;
  }
  return nullptr;
}

bool Runtime::props_fault(int device) {
  tavo::MutexLock lock(mutex_);
  return rule_for(FaultKind::kProps, device) != nullptr;
}

bool Runtime::alloc_fault(BufferKind kind, int device) {
  tavo::MutexLock lock(mutex_);
  DeviceState& state = devices_[device];
  std::uint64_t& done = kind == BufferKind::kDevice ? state.mallocs : state.host_allocs;
  const FaultRule* rule =
      rule_for(kind == BufferKind::kDevice ? FaultKind::kMalloc : FaultKind::kHostAlloc, device);
  return rule != nullptr && done++ >= rule->after;
}

cudaError_t Runtime::launch_fault(int device) {
  tavo::MutexLock lock(mutex_);
  const FaultRule* rule = rule_for(FaultKind::kLaunch, device);
  return rule != nullptr && devices_[device].launches++ >= rule->after ? rule->code : cudaSuccess;
}

cudaError_t Runtime::exec_fault(int device) {
  tavo::MutexLock lock(mutex_);
  const FaultRule* rule = rule_for(FaultKind::kExec, device);
  return rule != nullptr && devices_[device].executions++ >= rule->after ? rule->code
                                                                         : cudaSuccess;
}

bool Runtime::hang_fault(int device) {
  tavo::MutexLock lock(mutex_);
  const FaultRule* rule = rule_for(FaultKind::kHang, device);
  return rule != nullptr && devices_[device].runs++ >= rule->after;
}

void Runtime::wait_while_hung() {
  tavo::MutexLock lock(mutex_);
  const std::uint64_t generation = plan_generation_;
  while (plan_generation_ == generation) plan_replaced_.wait(mutex_);
}

bool Runtime::wrong_fault(int device, const KernelHandle& kernel) {
  tavo::MutexLock lock(mutex_);
  for (const FaultRule& rule : rules_) {
    if (rule.kind != FaultKind::kWrong || (rule.device >= 0 && rule.device != device)) continue;
    const bool kernel_matches = rule.family ? *rule.family == kernel.family
                                            : rule.form == kernel.form;
    if (kernel_matches && (kernel.search || !rule.search_only)) return true;
  }
  return false;
}

cudaError_t Runtime::device_error(int device) {
  tavo::MutexLock lock(mutex_);
  return process_error_ != cudaSuccess ? process_error_ : devices_[device].error;
}

void Runtime::set_device_error(int device, cudaError_t error) {
  tavo::MutexLock lock(mutex_);
  devices_[device].error = error;
  const FaultRule* scope = rule_for(FaultKind::kSticky, device);
  if (scope != nullptr && scope->process_wide && process_error_ == cudaSuccess) {
    process_error_ = error;
  }
}

void Runtime::add_buffer(void* ptr, std::size_t size, BufferKind kind, int device) {
  tavo::MutexLock lock(mutex_);
  buffers_[reinterpret_cast<std::uintptr_t>(ptr)] = Buffer{size, kind, device};
}

bool Runtime::remove_buffer(void* ptr, BufferKind kind, int* device) {
  tavo::MutexLock lock(mutex_);
  const auto it = buffers_.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == buffers_.end() || it->second.kind != kind) return false;
  *device = it->second.device;
  buffers_.erase(it);
  return true;
}

bool Runtime::find_buffer(const void* ptr, std::size_t size, BufferKind* kind, int* device) {
  const auto p = reinterpret_cast<std::uintptr_t>(ptr);
  tavo::MutexLock lock(mutex_);
  auto it = buffers_.upper_bound(p);
  if (it == buffers_.begin()) return false;
  --it;
  const std::uintptr_t begin = it->first;
  if (p - begin > it->second.size || size > it->second.size - (p - begin)) return false;
  *kind = it->second.kind;
  *device = it->second.device;
  return true;
}

void Runtime::add_stream(std::shared_ptr<Stream> stream) {
  tavo::MutexLock lock(mutex_);
  const Stream* key = stream.get();
  streams_[key] = std::move(stream);
}

std::shared_ptr<Stream> Runtime::find_stream(const Stream* handle) {
  tavo::MutexLock lock(mutex_);
  const auto it = streams_.find(handle);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<Stream> Runtime::take_stream(const Stream* handle) {
  tavo::MutexLock lock(mutex_);
  const auto it = streams_.find(handle);
  if (it == streams_.end()) return nullptr;
  std::shared_ptr<Stream> stream = std::move(it->second);
  streams_.erase(it);
  return stream;
}

std::shared_ptr<Stream> Runtime::default_stream(int device) {
  tavo::MutexLock lock(mutex_);
  std::shared_ptr<Stream>& stream = devices_[device].default_stream;
  if (!stream) stream = std::make_shared<Stream>(device, cudaStreamDefault);
  return stream;
}

std::vector<std::shared_ptr<Stream>> Runtime::device_streams(int device) {
  tavo::MutexLock lock(mutex_);
  std::vector<std::shared_ptr<Stream>> result;
  for (const auto& [key, stream] : streams_) {
    if (stream->device() == device) result.push_back(stream);
  }
  if (devices_[device].default_stream) result.push_back(devices_[device].default_stream);
  return result;
}

void Runtime::add_event(std::unique_ptr<Event> event) {
  tavo::MutexLock lock(mutex_);
  const Event* key = event.get();
  events_[key] = std::move(event);
}

bool Runtime::has_event(const Event* handle) {
  tavo::MutexLock lock(mutex_);
  return events_.count(handle) != 0;
}

std::unique_ptr<Event> Runtime::take_event(const Event* handle) {
  tavo::MutexLock lock(mutex_);
  const auto it = events_.find(handle);
  if (it == events_.end()) return nullptr;
  std::unique_ptr<Event> event = std::move(it->second);
  events_.erase(it);
  return event;
}

LiveObjects Runtime::live() {
  tavo::MutexLock lock(mutex_);
  LiveObjects live;
  for (const auto& [ptr, buffer] : buffers_) {
    (buffer.kind == BufferKind::kDevice ? live.device_buffers : live.host_buffers) += 1;
  }
  live.streams = static_cast<int>(streams_.size());
  live.events = static_cast<int>(events_.size());
  return live;
}

bool Runtime::configure(int devices, const std::string& plan, std::string* error) {
  std::vector<FaultRule> rules;
  if (devices < 0 || devices > kMaxDevices) {
    *error = "device count out of range";
    return false;
  }
  if (!parse_fault_plan(plan, &rules, error)) return false;
  tavo::MutexLock lock(mutex_);
  physical_count_ = devices;
  apply_visibility();
  rules_ = std::move(rules);
  for (DeviceState& state : devices_) {
    state.mallocs = state.host_allocs = state.launches = state.executions = state.runs = 0;
    state.error = cudaSuccess;
  }
  process_error_ = cudaSuccess;
  ++plan_generation_;
  plan_replaced_.notify_all();
  return true;
}

int& current_device() { return t_current_device; }

cudaError_t fail(cudaError_t error) {
  if (error != cudaSuccess) t_last_error = error;
  return error;
}

std::shared_ptr<Stream> resolve_stream(cudaStream_t handle, cudaError_t* error) {
  Runtime& rt = Runtime::get();
  if (handle == nullptr) {
    if (!rt.valid_device(current_device())) {
      *error = fail(rt.device_count() == 0 ? cudaErrorNoDevice : cudaErrorInvalidDevice);
      return nullptr;
    }
    return rt.default_stream(current_device());
  }
  std::shared_ptr<Stream> stream = rt.find_stream(handle);
  if (!stream) *error = fail(cudaErrorInvalidResourceHandle);
  return stream;
}

}  // namespace tavo_cpu

// ---- Errors -------------------------------------------------------------------------------------

cudaError_t cudaGetLastError() {
  tavo_cpu::Runtime& rt = tavo_cpu::Runtime::get();
  rt.count(tavo_cpu::Entry::kGetLastError);
  const cudaError_t error = tavo_cpu::t_last_error;
  tavo_cpu::t_last_error = cudaSuccess;
  if (error == cudaSuccess && rt.valid_device(tavo_cpu::t_current_device)) {
    return rt.device_error(tavo_cpu::t_current_device);
  }
  return error;
}

cudaError_t cudaPeekAtLastError() {
  tavo_cpu::Runtime& rt = tavo_cpu::Runtime::get();
  rt.count(tavo_cpu::Entry::kPeekAtLastError);
  const cudaError_t error = tavo_cpu::t_last_error;
  if (error == cudaSuccess && rt.valid_device(tavo_cpu::t_current_device)) {
    return rt.device_error(tavo_cpu::t_current_device);
  }
  return error;
}

const char* cudaGetErrorString(cudaError_t error) {
  tavo_cpu::Runtime::get().count(tavo_cpu::Entry::kGetErrorString);
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorNoDevice: return "no device available";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorDevicesUnavailable: return "CUDA-capable device(s) is/are busy or unavailable";
    case cudaErrorSystemDriverMismatch:
      return "system has unsupported display driver / cuda driver combination";
    case cudaErrorCompatNotSupportedOnDevice:
      return "forward compatibility was attempted on non supported HW";
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
    case cudaErrorDevicesUnavailable: return "cudaErrorDevicesUnavailable";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorNoKernelImageForDevice: return "cudaErrorNoKernelImageForDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorNotReady: return "cudaErrorNotReady";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorLaunchTimeout: return "cudaErrorLaunchTimeout";
    case cudaErrorSystemDriverMismatch: return "cudaErrorSystemDriverMismatch";
    case cudaErrorCompatNotSupportedOnDevice: return "cudaErrorCompatNotSupportedOnDevice";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  return "cudaErrorUnknown";
}
