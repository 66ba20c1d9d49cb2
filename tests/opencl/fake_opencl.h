// FakeOpenCl: a scripted OpenCL runtime behind a ClApi table, for the census and context rules
// that PoCL cannot show (GPUs on several platforms, PCI addresses, calls that fail, work that
// fails on the card). A FakeScript describes the platforms and devices as plain values, the calls
// that fail and how queued work ends; the functions of the table have the Khronos signatures and
// read the script of the one FakeOpenCl alive. Everything the host path creates is a live object
// until released, so a test can see that a context frees what it made, and only that.
//
// Work is not run: buffers hold nothing and a read leaves the host memory as it was. Every event
// of queued work ends with the script's status, after as many looks at it as the script says;
// its callbacks then run on the thread that looked (or at registration, when it has ended
// already), or, when the script says the runtime never calls back, when the FakeOpenCl goes.
//
// Threading: one FakeOpenCl at a time per process, used from one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/opencl/cl_api.h"

namespace tavo::test {

struct PciAddress {
  unsigned domain = 0;
  unsigned bus = 0;
  unsigned device = 0;
  unsigned function = 0;
};

// One device as its driver describes it; the defaults are an AMD GPU that passes every rule.
struct FakeDevice {
  std::string name = "gfx1030";                 // CL_DEVICE_NAME
  cl_device_type type = CL_DEVICE_TYPE_GPU;
  cl_uint vendor_id = 0x1002;
  bool available = true;
  bool compiler = true;
  bool little_endian = true;
  std::string c_version = "OpenCL C 2.0 ";      // CL_DEVICE_OPENCL_C_VERSION
  std::optional<PciAddress> pci_bus_info;       // offered through cl_khr_pci_bus_info
  std::optional<PciAddress> amd_topology;       // through cl_amd_device_attribute_query
  std::string board_name;                       // CL_DEVICE_BOARD_NAME_AMD, with amd_topology
  std::string driver_version = "3614.0 (HSA1.1,LC)";
  cl_ulong memory = cl_ulong{16} << 30;
  std::optional<bool> host_unified_memory = false;   // nullopt: the query fails
  std::size_t max_group_size = 256;             // CL_KERNEL_WORK_GROUP_SIZE of every kernel
};

struct FakePlatform {
  std::string version = "OpenCL 2.1 AMD-APP (3614.0)";
  std::vector<FakeDevice> devices;
};

// The `nth` call (counted from 1) of the entry point `call` returns `code`; the others succeed.
struct FakeFailure {
  std::string call;
  cl_int code = CL_SUCCESS;
  int nth = 1;
};

struct FakeScript {
  std::vector<FakePlatform> platforms;   // none: clGetPlatformIDs says no driver is registered
  std::vector<FakeFailure> failures;
  cl_int work_status = CL_COMPLETE;      // how every event of queued work ends
  int looks_before_end = 0;              // status looks answered CL_RUNNING before it ends
  bool calls_back = true;                // false: the runtime never calls back on its own
  std::string build_log;                 // CL_PROGRAM_BUILD_LOG, without its terminating NUL
};

class FakeOpenCl {
 public:
  // Installs `script` as the process's OpenCL until this object goes.
  explicit FakeOpenCl(FakeScript script);
  // Runs the callbacks still owed, as a runtime does before it lets go of an event.
  ~FakeOpenCl();
  FakeOpenCl(const FakeOpenCl&) = delete;
  FakeOpenCl& operator=(const FakeOpenCl&) = delete;

  // A loaded library whose table calls into the fake; it lives as long as the process.
  static const opencl::ClLibrary& library();

  // The handles the fake gives out for the script's platform `p` and its device `d`.
  cl_platform_id platform(std::size_t p) const;
  cl_device_id device(std::size_t p, std::size_t d) const;

  // How often the entry point `call` was called; how many calls of any entry point were made.
  int calls(std::string_view call) const;
  int total_calls() const;
  // Contexts, queues, programs, kernels, buffers and events created and not yet released.
  int live_objects() const;
  // Releases of a handle that is not a live object of that kind (a double release).
  int bad_releases() const;
};

}  // namespace tavo::test
