#include "tests/opencl/fake_opencl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

namespace tavo::test {

namespace {

using EventCallback = void(CL_CALLBACK*)(cl_event, cl_int, void*);

enum class Kind { kContext, kQueue, kProgram, kKernel, kBuffer, kEvent };

// One object the host path created; its handle is its address.
struct Object {
  Kind kind = Kind::kContext;
  int references = 1;
  // Events only.
  cl_int status = CL_QUEUED;
  int looks_left = 0;
  std::vector<std::pair<EventCallback, void*>> owed;   // callbacks not run yet
};

struct State {
  FakeScript script;
  std::deque<Object> objects;   // never shrinks, so that every handle stays a distinct address
  std::map<std::string, int, std::less<>> calls;
  int bad_releases = 0;
};

State* g_state = nullptr;

State& state() {
  // An OpenCL call with no fake installed is a fault of the test itself, not of the code.
  if (g_state == nullptr) {
    std::fputs("FakeOpenCl: an OpenCL call with no fake installed\n", stderr);
    std::abort();
  }
  return *g_state;
}

// Counts the call; the failure the script has for this call of it, or CL_SUCCESS.
cl_int scripted(const char* call) {
  State& s = state();
  const int nth = ++s.calls[call];
  for (const FakeFailure& failure : s.script.failures) {
    if (failure.call == call && failure.nth == nth) return failure.code;
  }
  return CL_SUCCESS;
}

template <typename Handle>
Handle handle_of(Object& object) {
  return reinterpret_cast<Handle>(&object);
}

// The live object of `kind` behind `handle`; null for anything else.
template <typename Handle>
Object* live(Handle handle, Kind kind) {
  for (Object& object : state().objects) {
    if (handle_of<Handle>(object) == handle) {
      return object.kind == kind && object.references > 0 ? &object : nullptr;
    }
  }
  return nullptr;
}

template <typename Handle>
Handle create(const char* call, Kind kind, cl_int invalid, cl_int* errcode_ret) {
  cl_int err = scripted(call);
  if (err == CL_SUCCESS) err = invalid;
  if (errcode_ret != nullptr) *errcode_ret = err;
  if (err != CL_SUCCESS) return nullptr;
  Object& object = state().objects.emplace_back();
  object.kind = kind;
  return handle_of<Handle>(object);
}

template <typename Handle>
cl_int release(const char* call, Handle handle, Kind kind, cl_int invalid) {
  if (const cl_int err = scripted(call)) return err;
  Object* object = live(handle, kind);
  if (object == nullptr) {
    ++state().bad_releases;
    return invalid;
  }
  --object->references;
  return CL_SUCCESS;
}

FakePlatform* find_platform(cl_platform_id id) {
  for (FakePlatform& platform : state().script.platforms) {
    if (reinterpret_cast<cl_platform_id>(&platform) == id) return &platform;
  }
  return nullptr;
}

// The device and the platform that lists it; {null, null} for a handle of no device.
std::pair<const FakeDevice*, const FakePlatform*> find_device(cl_device_id id) {
  for (FakePlatform& platform : state().script.platforms) {
    for (FakeDevice& device : platform.devices) {
      if (reinterpret_cast<cl_device_id>(&device) == id) return {&device, &platform};
    }
  }
  return {nullptr, nullptr};
}

// Answers a clGet*Info call the way OpenCL does: the size always, the value when there is room.
struct Query {
  std::size_t room;
  void* value;
  std::size_t* size_ret;

  cl_int bytes(const void* data, std::size_t size) const {
    if (value != nullptr) {
      if (room < size) return CL_INVALID_VALUE;
      std::memcpy(value, data, size);
    }
    if (size_ret != nullptr) *size_ret = size;
    return CL_SUCCESS;
  }
  template <typename T>
  cl_int of(const T& v) const {
    return bytes(&v, sizeof v);
  }
  cl_int text(const std::string& s) const { return bytes(s.c_str(), s.size() + 1); }
};

cl_bool as_cl_bool(bool b) { return b ? CL_TRUE : CL_FALSE; }

std::string extensions(const FakeDevice& device) {
  std::string list = "cl_khr_global_int32_base_atomics cl_khr_int64_base_atomics";
  if (device.pci_bus_info) list += " cl_khr_pci_bus_info";
  if (device.amd_topology) list += " cl_amd_device_attribute_query";
  return list;
}

// Ends the work of `event` with the script's status and runs its callbacks when the runtime
// calls back (or `always`, when the fake goes).
void end_work(Object& event, bool always) {
  event.looks_left = 0;
  event.status = state().script.work_status;
  if (!always && !state().script.calls_back) return;
  const auto owed = std::move(event.owed);
  event.owed.clear();
  for (const auto& [callback, data] : owed) {
    callback(handle_of<cl_event>(event), event.status, data);
  }
}

// Queues a command: its event, when asked for, ends as the script says.
cl_int enqueue(const char* call, cl_command_queue queue, bool valid, cl_int invalid,
               cl_event* event) {
  if (const cl_int err = scripted(call)) return err;
  if (live(queue, Kind::kQueue) == nullptr) return CL_INVALID_COMMAND_QUEUE;
  if (!valid) return invalid;
  if (event != nullptr) {
    Object& object = state().objects.emplace_back();
    object.kind = Kind::kEvent;
    object.status = CL_RUNNING;
    object.looks_left = state().script.looks_before_end;
    if (object.looks_left == 0) end_work(object, false);
    *event = handle_of<cl_event>(object);
  }
  return CL_SUCCESS;
}

bool is_buffer(cl_mem buffer) { return live(buffer, Kind::kBuffer) != nullptr; }

// The entry points, named as OpenCL names them so that the table below pairs them by name.
namespace fake {

cl_int CL_API_CALL clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms,
                                    cl_uint* num_platforms) {
  if (const cl_int err = scripted("clGetPlatformIDs")) return err;
  std::vector<FakePlatform>& list = state().script.platforms;
  if ((platforms == nullptr && num_platforms == nullptr) ||
      (platforms != nullptr && num_entries == 0)) {
    return CL_INVALID_VALUE;
  }
  // What the ocl-icd loader says when no driver is registered.
  if (list.empty()) return CL_PLATFORM_NOT_FOUND_KHR;
  if (platforms != nullptr) {
    for (std::size_t i = 0; i < std::min<std::size_t>(num_entries, list.size()); ++i) {
      platforms[i] = reinterpret_cast<cl_platform_id>(&list[i]);
    }
  }
  if (num_platforms != nullptr) *num_platforms = static_cast<cl_uint>(list.size());
  return CL_SUCCESS;
}

cl_int CL_API_CALL clGetPlatformInfo(cl_platform_id id, cl_platform_info param,
                                     std::size_t room, void* value, std::size_t* size_ret) {
  if (const cl_int err = scripted("clGetPlatformInfo")) return err;
  const FakePlatform* platform = find_platform(id);
  if (platform == nullptr) return CL_INVALID_PLATFORM;
  if (param != CL_PLATFORM_VERSION) return CL_INVALID_VALUE;
  return Query{room, value, size_ret}.text(platform->version);
}

cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id id, cl_device_type type, cl_uint num_entries,
                                  cl_device_id* devices, cl_uint* num_devices) {
  if (const cl_int err = scripted("clGetDeviceIDs")) return err;
  FakePlatform* platform = find_platform(id);
  if (platform == nullptr) return CL_INVALID_PLATFORM;
  if ((devices == nullptr && num_devices == nullptr) ||
      (devices != nullptr && num_entries == 0)) {
    return CL_INVALID_VALUE;
  }
  std::vector<cl_device_id> matching;
  for (FakeDevice& device : platform->devices) {
    if ((device.type & type) != 0) matching.push_back(reinterpret_cast<cl_device_id>(&device));
  }
  if (matching.empty()) return CL_DEVICE_NOT_FOUND;
  if (devices != nullptr) {
    std::copy_n(matching.begin(), std::min<std::size_t>(num_entries, matching.size()), devices);
  }
  if (num_devices != nullptr) *num_devices = static_cast<cl_uint>(matching.size());
  return CL_SUCCESS;
}

cl_int CL_API_CALL clGetDeviceInfo(cl_device_id id, cl_device_info param, std::size_t room,
                                   void* value, std::size_t* size_ret) {
  if (const cl_int err = scripted("clGetDeviceInfo")) return err;
  const FakeDevice* device = find_device(id).first;
  if (device == nullptr) return CL_INVALID_DEVICE;
  const Query query{room, value, size_ret};
  switch (param) {
    case CL_DEVICE_TYPE:
      return query.of(device->type);
    case CL_DEVICE_VENDOR_ID:
      return query.of(device->vendor_id);
    case CL_DEVICE_AVAILABLE:
      return query.of(as_cl_bool(device->available));
    case CL_DEVICE_COMPILER_AVAILABLE:
      return query.of(as_cl_bool(device->compiler));
    case CL_DEVICE_ENDIAN_LITTLE:
      return query.of(as_cl_bool(device->little_endian));
    case CL_DEVICE_OPENCL_C_VERSION:
      return query.text(device->c_version);
    case CL_DEVICE_NAME:
      return query.text(device->name);
    case CL_DRIVER_VERSION:
      return query.text(device->driver_version);
    case CL_DEVICE_EXTENSIONS:
      return query.text(extensions(*device));
    case CL_DEVICE_GLOBAL_MEM_SIZE:
      return query.of(device->memory);
    case CL_DEVICE_HOST_UNIFIED_MEMORY:
      if (!device->host_unified_memory) break;
      return query.of(as_cl_bool(*device->host_unified_memory));
    case CL_DEVICE_PCI_BUS_INFO_KHR:
      if (!device->pci_bus_info) break;
      return query.of(cl_device_pci_bus_info_khr{
          device->pci_bus_info->domain, device->pci_bus_info->bus, device->pci_bus_info->device,
          device->pci_bus_info->function});
    case CL_DEVICE_TOPOLOGY_AMD: {
      if (!device->amd_topology) break;
      cl_device_topology_amd topology{};
      topology.pcie.type = CL_DEVICE_TOPOLOGY_TYPE_PCIE_AMD;
      topology.pcie.bus = static_cast<cl_char>(device->amd_topology->bus);
      topology.pcie.device = static_cast<cl_char>(device->amd_topology->device);
      topology.pcie.function = static_cast<cl_char>(device->amd_topology->function);
      return query.of(topology);
    }
    case CL_DEVICE_BOARD_NAME_AMD:
      if (!device->amd_topology) break;
      return query.text(device->board_name);
    default:
      break;
  }
  return CL_INVALID_VALUE;
}

cl_context CL_API_CALL clCreateContext(const cl_context_properties* properties,
                                       cl_uint num_devices, const cl_device_id* devices,
                                       void(CL_CALLBACK*)(const char*, const void*, std::size_t,
                                                          void*),
                                       void*, cl_int* errcode_ret) {
  cl_int invalid = CL_SUCCESS;
  const auto [device, platform] =
      num_devices == 1 && devices != nullptr ? find_device(devices[0])
                                             : std::pair<const FakeDevice*, const FakePlatform*>{};
  if (device == nullptr) invalid = CL_INVALID_DEVICE;
  // The platform named in the properties must be the one that lists the device.
  for (const cl_context_properties* p = properties; p != nullptr && *p != 0; p += 2) {
    if (p[0] == CL_CONTEXT_PLATFORM &&
        reinterpret_cast<const FakePlatform*>(p[1]) != platform) {
      invalid = CL_INVALID_PLATFORM;
    }
  }
  return create<cl_context>("clCreateContext", Kind::kContext, invalid, errcode_ret);
}

cl_int CL_API_CALL clReleaseContext(cl_context context) {
  return release("clReleaseContext", context, Kind::kContext, CL_INVALID_CONTEXT);
}

cl_command_queue CL_API_CALL clCreateCommandQueue(cl_context context, cl_device_id device,
                                                  cl_command_queue_properties,
                                                  cl_int* errcode_ret) {
  const cl_int invalid = live(context, Kind::kContext) == nullptr ? CL_INVALID_CONTEXT
                         : find_device(device).first == nullptr ? CL_INVALID_DEVICE
                                                                : CL_SUCCESS;
  return create<cl_command_queue>("clCreateCommandQueue", Kind::kQueue, invalid, errcode_ret);
}

cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue queue) {
  return release("clReleaseCommandQueue", queue, Kind::kQueue, CL_INVALID_COMMAND_QUEUE);
}

cl_mem CL_API_CALL clCreateBuffer(cl_context context, cl_mem_flags, std::size_t size, void*,
                                  cl_int* errcode_ret) {
  const cl_int invalid = live(context, Kind::kContext) == nullptr ? CL_INVALID_CONTEXT
                         : size == 0                              ? CL_INVALID_BUFFER_SIZE
                                                                  : CL_SUCCESS;
  return create<cl_mem>("clCreateBuffer", Kind::kBuffer, invalid, errcode_ret);
}

cl_int CL_API_CALL clReleaseMemObject(cl_mem buffer) {
  return release("clReleaseMemObject", buffer, Kind::kBuffer, CL_INVALID_MEM_OBJECT);
}

cl_program CL_API_CALL clCreateProgramWithSource(cl_context context, cl_uint count,
                                                 const char** strings, const std::size_t*,
                                                 cl_int* errcode_ret) {
  const cl_int invalid = live(context, Kind::kContext) == nullptr ? CL_INVALID_CONTEXT
                         : count == 0 || strings == nullptr       ? CL_INVALID_VALUE
                                                                  : CL_SUCCESS;
  return create<cl_program>("clCreateProgramWithSource", Kind::kProgram, invalid, errcode_ret);
}

// No binary is ever cached (the fake's programs have none), so a driver that refuses one is all
// the fake needs to be.
cl_program CL_API_CALL clCreateProgramWithBinary(cl_context, cl_uint, const cl_device_id*,
                                                 const std::size_t*, const unsigned char**,
                                                 cl_int* binary_status, cl_int* errcode_ret) {
  if (binary_status != nullptr) *binary_status = CL_INVALID_BINARY;
  return create<cl_program>("clCreateProgramWithBinary", Kind::kProgram, CL_INVALID_BINARY,
                            errcode_ret);
}

cl_int CL_API_CALL clBuildProgram(cl_program program, cl_uint, const cl_device_id*, const char*,
                                  void(CL_CALLBACK*)(cl_program, void*), void*) {
  if (const cl_int err = scripted("clBuildProgram")) return err;
  return live(program, Kind::kProgram) == nullptr ? CL_INVALID_PROGRAM : CL_SUCCESS;
}

cl_int CL_API_CALL clGetProgramInfo(cl_program program, cl_program_info param, std::size_t room,
                                    void* value, std::size_t* size_ret) {
  if (const cl_int err = scripted("clGetProgramInfo")) return err;
  if (live(program, Kind::kProgram) == nullptr) return CL_INVALID_PROGRAM;
  if (param != CL_PROGRAM_BINARY_SIZES) return CL_INVALID_VALUE;
  const std::size_t no_binary = 0;
  return Query{room, value, size_ret}.of(no_binary);
}

cl_int CL_API_CALL clGetProgramBuildInfo(cl_program program, cl_device_id,
                                         cl_program_build_info param, std::size_t room,
                                         void* value, std::size_t* size_ret) {
  if (const cl_int err = scripted("clGetProgramBuildInfo")) return err;
  if (live(program, Kind::kProgram) == nullptr) return CL_INVALID_PROGRAM;
  if (param != CL_PROGRAM_BUILD_LOG) return CL_INVALID_VALUE;
  return Query{room, value, size_ret}.text(state().script.build_log);
}

cl_int CL_API_CALL clReleaseProgram(cl_program program) {
  return release("clReleaseProgram", program, Kind::kProgram, CL_INVALID_PROGRAM);
}

cl_kernel CL_API_CALL clCreateKernel(cl_program program, const char* name, cl_int* errcode_ret) {
  const cl_int invalid = live(program, Kind::kProgram) == nullptr ? CL_INVALID_PROGRAM
                         : name == nullptr                        ? CL_INVALID_VALUE
                                                                  : CL_SUCCESS;
  return create<cl_kernel>("clCreateKernel", Kind::kKernel, invalid, errcode_ret);
}

cl_int CL_API_CALL clReleaseKernel(cl_kernel kernel) {
  return release("clReleaseKernel", kernel, Kind::kKernel, CL_INVALID_KERNEL);
}

cl_int CL_API_CALL clSetKernelArg(cl_kernel kernel, cl_uint, std::size_t size,
                                  const void* value) {
  if (const cl_int err = scripted("clSetKernelArg")) return err;
  if (live(kernel, Kind::kKernel) == nullptr) return CL_INVALID_KERNEL;
  // A buffer argument must name a buffer that exists.
  if (size == sizeof(cl_mem) && value != nullptr) {
    cl_mem buffer = nullptr;
    std::memcpy(&buffer, value, sizeof buffer);
    if (!is_buffer(buffer)) return CL_INVALID_MEM_OBJECT;
  }
  return CL_SUCCESS;
}

cl_int CL_API_CALL clGetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id id,
                                            cl_kernel_work_group_info param, std::size_t room,
                                            void* value, std::size_t* size_ret) {
  if (const cl_int err = scripted("clGetKernelWorkGroupInfo")) return err;
  if (live(kernel, Kind::kKernel) == nullptr) return CL_INVALID_KERNEL;
  const FakeDevice* device = find_device(id).first;
  if (device == nullptr) return CL_INVALID_DEVICE;
  if (param != CL_KERNEL_WORK_GROUP_SIZE) return CL_INVALID_VALUE;
  return Query{room, value, size_ret}.of(device->max_group_size);
}

cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue queue, cl_mem buffer, cl_bool,
                                        std::size_t, std::size_t, const void* ptr, cl_uint,
                                        const cl_event*, cl_event* event) {
  return enqueue("clEnqueueWriteBuffer", queue, is_buffer(buffer) && ptr != nullptr,
                 CL_INVALID_MEM_OBJECT, event);
}

cl_int CL_API_CALL clEnqueueFillBuffer(cl_command_queue queue, cl_mem buffer, const void*,
                                       std::size_t, std::size_t, std::size_t, cl_uint,
                                       const cl_event*, cl_event* event) {
  return enqueue("clEnqueueFillBuffer", queue, is_buffer(buffer), CL_INVALID_MEM_OBJECT, event);
}

cl_int CL_API_CALL clEnqueueReadBuffer(cl_command_queue queue, cl_mem buffer, cl_bool,
                                       std::size_t, std::size_t, void* ptr, cl_uint,
                                       const cl_event*, cl_event* event) {
  return enqueue("clEnqueueReadBuffer", queue, is_buffer(buffer) && ptr != nullptr,
                 CL_INVALID_MEM_OBJECT, event);
}

cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint,
                                          const std::size_t*, const std::size_t*,
                                          const std::size_t*, cl_uint, const cl_event*,
                                          cl_event* event) {
  return enqueue("clEnqueueNDRangeKernel", queue, live(kernel, Kind::kKernel) != nullptr,
                 CL_INVALID_KERNEL, event);
}

cl_int CL_API_CALL clEnqueueMarkerWithWaitList(cl_command_queue queue, cl_uint, const cl_event*,
                                               cl_event* event) {
  return enqueue("clEnqueueMarkerWithWaitList", queue, true, CL_SUCCESS, event);
}

cl_int CL_API_CALL clFlush(cl_command_queue queue) {
  if (const cl_int err = scripted("clFlush")) return err;
  return live(queue, Kind::kQueue) == nullptr ? CL_INVALID_COMMAND_QUEUE : CL_SUCCESS;
}

cl_int CL_API_CALL clGetEventInfo(cl_event handle, cl_event_info param, std::size_t room,
                                  void* value, std::size_t* size_ret) {
  if (const cl_int err = scripted("clGetEventInfo")) return err;
  Object* event = live(handle, Kind::kEvent);
  if (event == nullptr) return CL_INVALID_EVENT;
  if (param != CL_EVENT_COMMAND_EXECUTION_STATUS) return CL_INVALID_VALUE;
  // The look that uses up the last one still sees the work running; the work ends just after.
  const cl_int status = event->status;
  if (event->looks_left > 0 && --event->looks_left == 0) end_work(*event, false);
  return Query{room, value, size_ret}.of(status);
}

cl_int CL_API_CALL clSetEventCallback(cl_event handle, cl_int type, EventCallback callback,
                                      void* data) {
  if (const cl_int err = scripted("clSetEventCallback")) return err;
  Object* event = live(handle, Kind::kEvent);
  if (event == nullptr) return CL_INVALID_EVENT;
  if (callback == nullptr || type != CL_COMPLETE) return CL_INVALID_VALUE;
  event->owed.emplace_back(callback, data);
  if (event->looks_left == 0) end_work(*event, false);
  return CL_SUCCESS;
}

cl_int CL_API_CALL clReleaseEvent(cl_event event) {
  return release("clReleaseEvent", event, Kind::kEvent, CL_INVALID_EVENT);
}

}  // namespace fake

opencl::ClLibrary fake_library() {
  opencl::ClLibrary library;
#define TAVO_FAKE_ENTRY(name) library.api.name = &fake::name;
  TAVO_CL_ENTRY_POINTS(TAVO_FAKE_ENTRY)
#undef TAVO_FAKE_ENTRY
  return library;
}

}  // namespace

FakeOpenCl::FakeOpenCl(FakeScript script) {
  if (g_state != nullptr) {
    std::fputs("FakeOpenCl: a second fake installed while one is alive\n", stderr);
    std::abort();
  }
  g_state = new State{std::move(script), {}, {}, 0};
}

FakeOpenCl::~FakeOpenCl() {
  for (Object& object : g_state->objects) {
    if (object.kind == Kind::kEvent && !object.owed.empty()) end_work(object, true);
  }
  delete g_state;
  g_state = nullptr;
}

const opencl::ClLibrary& FakeOpenCl::library() {
  static const opencl::ClLibrary library = fake_library();
  return library;
}

cl_platform_id FakeOpenCl::platform(std::size_t p) const {
  return reinterpret_cast<cl_platform_id>(&state().script.platforms.at(p));
}

cl_device_id FakeOpenCl::device(std::size_t p, std::size_t d) const {
  return reinterpret_cast<cl_device_id>(&state().script.platforms.at(p).devices.at(d));
}

int FakeOpenCl::calls(std::string_view call) const {
  const auto found = state().calls.find(call);
  return found == state().calls.end() ? 0 : found->second;
}

int FakeOpenCl::total_calls() const {
  int total = 0;
  for (const auto& [call, count] : state().calls) total += count;
  return total;
}

int FakeOpenCl::live_objects() const {
  return static_cast<int>(std::count_if(state().objects.begin(), state().objects.end(),
                                        [](const Object& o) { return o.references > 0; }));
}

int FakeOpenCl::bad_releases() const { return state().bad_releases; }

}  // namespace tavo::test
