#include "gpu/opencl/cl_devices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <set>
#include <sstream>

namespace tavo::opencl {

namespace {

// CUDA serves NVIDIA cards; their OpenCL platform lists the same ones again.
constexpr cl_uint kNvidiaVendorId = 0x10de;

// Why devices were passed over, for the problem line when none is left.
struct Skipped {
  int not_gpu = 0;
  int nvidia = 0;
  int unavailable = 0;
  int no_compiler = 0;
  int big_endian = 0;
  int too_old = 0;
};

// A device that passed every rule, with its PCI address ("" when the driver gives none).
struct Found {
  ClDevice device;
  GpuInfo info;
};

std::string trimmed(std::string text) {
  // Drivers pad some strings with blanks and count the terminating NUL in their size.
  const auto is_blank = [](char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n'; };
  while (!text.empty() && is_blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && is_blank(text[start])) ++start;
  return text.substr(start);
}

template <typename Query, typename Object, typename Param>
cl_int read_string(Query query, Object object, Param param, std::string& out) {
  std::size_t size = 0;
  cl_int err = query(object, param, 0, nullptr, &size);
  if (err != CL_SUCCESS) return err;
  std::string text(size, '\0');
  err = query(object, param, size, text.data(), nullptr);
  if (err == CL_SUCCESS) out = trimmed(std::move(text));
  return err;
}

template <typename T>
cl_int read_value(const ClApi& cl, cl_device_id device, cl_device_info param, T& out) {
  return cl.clGetDeviceInfo(device, param, sizeof out, &out, nullptr);
}

bool has_extension(const std::string& extensions, const char* name) {
  std::istringstream words(extensions);
  std::string word;
  while (words >> word) {
    if (word == name) return true;
  }
  return false;
}

// Whether "<prefix>M.N ..." names version 1.2 or later.
bool at_least_1_2(const std::string& version, const char* prefix) {
  int major = 0;
  int minor = 0;
  const std::size_t skip = std::strlen(prefix);
  if (version.compare(0, skip, prefix) != 0 ||
      std::sscanf(version.c_str() + skip, "%d.%d", &major, &minor) != 2) {
    return false;
  }
  return major > 1 || (major == 1 && minor >= 2);
}

std::string pci_text(unsigned domain, unsigned bus, unsigned device, unsigned function) {
  char text[32];
  std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", domain & 0xFFFFu, bus & 0xFFu,
                device & 0xFFu, function & 0xFu);
  return text;
}

// The device's PCI address in the form CUDA and sysfs use; "" when the driver does not say.
std::string pci_address(const ClApi& cl, cl_device_id device, const std::string& extensions) {
  if (has_extension(extensions, "cl_khr_pci_bus_info")) {
    cl_device_pci_bus_info_khr info{};
    if (read_value(cl, device, CL_DEVICE_PCI_BUS_INFO_KHR, info) == CL_SUCCESS) {
      return pci_text(info.pci_domain, info.pci_bus, info.pci_device, info.pci_function);
    }
  }
  if (has_extension(extensions, "cl_amd_device_attribute_query")) {
    cl_device_topology_amd topology{};
    if (read_value(cl, device, CL_DEVICE_TOPOLOGY_AMD, topology) == CL_SUCCESS &&
        topology.raw.type == CL_DEVICE_TOPOLOGY_TYPE_PCIE_AMD) {
      return pci_text(0, static_cast<unsigned char>(topology.pcie.bus),
                      static_cast<unsigned char>(topology.pcie.device),
                      static_cast<unsigned char>(topology.pcie.function));
    }
  }
  return "";
}

// Looks at one device: appends it to `found` when it passes every rule, counts why not in
// `skipped`, or returns the failing call's text.
std::string examine(const ClApi& cl, cl_platform_id platform, const std::string& platform_version,
                    cl_device_id device, bool allow_cpu, std::vector<Found>& found,
                    Skipped& skipped) {
  const auto query = [&](cl_int err) {
    return err == CL_SUCCESS ? std::string() : cl_failure("clGetDeviceInfo", err);
  };
  cl_device_type type = 0;
  cl_uint vendor = 0;
  cl_bool available = CL_FALSE;
  cl_bool compiler = CL_FALSE;
  cl_bool little = CL_FALSE;
  std::string c_version;
  for (const cl_int err : {read_value(cl, device, CL_DEVICE_TYPE, type),
                           read_value(cl, device, CL_DEVICE_VENDOR_ID, vendor),
                           read_value(cl, device, CL_DEVICE_AVAILABLE, available),
                           read_value(cl, device, CL_DEVICE_COMPILER_AVAILABLE, compiler),
                           read_value(cl, device, CL_DEVICE_ENDIAN_LITTLE, little),
                           read_string(cl.clGetDeviceInfo, device, CL_DEVICE_OPENCL_C_VERSION,
                                       c_version)}) {
    if (err != CL_SUCCESS) return query(err);
  }
  const bool gpu = (type & CL_DEVICE_TYPE_GPU) != 0;
  if (!gpu && !(allow_cpu && (type & CL_DEVICE_TYPE_CPU) != 0)) {
    ++skipped.not_gpu;
  } else if (vendor == kNvidiaVendorId) {
    ++skipped.nvidia;
  } else if (available != CL_TRUE) {
    ++skipped.unavailable;
  } else if (compiler != CL_TRUE) {
    ++skipped.no_compiler;
  } else if (little != CL_TRUE) {
    ++skipped.big_endian;
  } else if (!at_least_1_2(c_version, "OpenCL C ") ||
             !at_least_1_2(platform_version, "OpenCL ")) {
    ++skipped.too_old;
  } else {
    Found entry;
    ClDevice& d = entry.device;
    d.platform = platform;
    d.device = device;
    d.gpu = gpu;
    d.platform_version = platform_version;
    std::string extensions;
    cl_ulong memory = 0;
    for (const cl_int err :
         {read_string(cl.clGetDeviceInfo, device, CL_DEVICE_NAME, d.device_name),
          read_string(cl.clGetDeviceInfo, device, CL_DRIVER_VERSION, d.driver_version),
          read_string(cl.clGetDeviceInfo, device, CL_DEVICE_EXTENSIONS, extensions),
          read_value(cl, device, CL_DEVICE_GLOBAL_MEM_SIZE, memory)}) {
      if (err != CL_SUCCESS) return query(err);
    }
    // AMD's CL_DEVICE_NAME is the chip ("gfx1030"); the board name is what the owner knows.
    d.name = d.device_name;
    if (has_extension(extensions, "cl_amd_device_attribute_query")) {
      std::string board;
      if (read_string(cl.clGetDeviceInfo, device, CL_DEVICE_BOARD_NAME_AMD, board) ==
              CL_SUCCESS &&
          !board.empty()) {
        d.name = board;
      }
    }
    entry.info.name = d.name;
    entry.info.memory = memory;
    entry.info.pci_bus_id = pci_address(cl, device, extensions);
    entry.info.backend = "OpenCL";
    // An integrated GPU shares the host's memory. The query is deprecated since OpenCL 2.0 but
    // still answered; a driver that refuses it is taken for a discrete card.
    cl_bool unified = CL_FALSE;
    entry.info.integrated =
        gpu && read_value(cl, device, CL_DEVICE_HOST_UNIFIED_MEMORY, unified) == CL_SUCCESS &&
        unified == CL_TRUE;
    found.push_back(std::move(entry));
  }
  return "";
}

// "no OpenCL GPU device (1 platform; skipped: 1 CPU device)".
std::string nothing_found(std::size_t platforms, const Skipped& skipped) {
  std::string reasons;
  const auto add = [&](int n, const char* what) {
    if (n == 0) return;
    reasons += reasons.empty() ? "; skipped: " : ", ";
    reasons += std::to_string(n) + " " + what;
  };
  add(skipped.not_gpu, skipped.not_gpu == 1 ? "device that is no GPU (CPU or other)"
                                            : "devices that are no GPU (CPU or other)");
  add(skipped.nvidia, "NVIDIA (CUDA serves it)");
  add(skipped.unavailable, "not available");
  add(skipped.no_compiler, "without a compiler");
  add(skipped.big_endian, "big-endian");
  add(skipped.too_old, "older than OpenCL 1.2");
  return "no OpenCL GPU device (" + std::to_string(platforms) +
         (platforms == 1 ? " platform" : " platforms") + reasons + ")";
}

}  // namespace

namespace internal {

CensusRecord take_census(const ClLibrary& library, bool allow_cpu) {
  CensusRecord record;
  if (!library.loaded()) {
    record.census.problem = library.problem;
    return record;
  }
  const ClApi& cl = library.api;
  cl_uint count = 0;
  cl_int err = cl.clGetPlatformIDs(0, nullptr, &count);
  if (err == CL_PLATFORM_NOT_FOUND_KHR || (err == CL_SUCCESS && count == 0)) {
    record.census.problem = "no OpenCL driver is registered (clGetPlatformIDs: " +
                            std::string(cl_error_name(CL_PLATFORM_NOT_FOUND_KHR)) + ")";
    return record;
  }
  std::vector<cl_platform_id> platforms(count);
  if (err == CL_SUCCESS) err = cl.clGetPlatformIDs(count, platforms.data(), nullptr);
  if (err != CL_SUCCESS) {
    record.census.problem = "the OpenCL driver failed: " + cl_failure("clGetPlatformIDs", err);
    return record;
  }

  std::vector<Found> found;
  Skipped skipped;
  std::string failure;   // the first failing call; reported only when no device is left
  const auto note = [&](std::string text) {
    if (failure.empty()) failure = std::move(text);
  };
  for (cl_platform_id platform : platforms) {
    std::string version;
    err = read_string(cl.clGetPlatformInfo, platform, CL_PLATFORM_VERSION, version);
    if (err != CL_SUCCESS) {
      note(cl_failure("clGetPlatformInfo", err));
      continue;
    }
    cl_uint devices = 0;
    err = cl.clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &devices);
    if (err == CL_DEVICE_NOT_FOUND || (err == CL_SUCCESS && devices == 0)) continue;
    std::vector<cl_device_id> ids(devices);
    if (err == CL_SUCCESS) err = cl.clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, devices,
                                                   ids.data(), nullptr);
    if (err != CL_SUCCESS) {
      note(cl_failure("clGetDeviceIDs", err));
      continue;
    }
    for (cl_device_id device : ids) {
      note(examine(cl, platform, version, device, allow_cpu, found, skipped));
    }
  }

  // Cards with an address first, in address order; the first platform to list a card keeps it.
  // The listing position breaks ties, in place of std::stable_sort: libstdc++ 12's version calls
  // a function of its own that it marks deprecated, which clang 19 reports at this line.
  std::vector<std::size_t> order(found.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&found](std::size_t a, std::size_t b) {
    const std::string& x = found[a].info.pci_bus_id;
    const std::string& y = found[b].info.pci_bus_id;
    if (x.empty() != y.empty()) return y.empty();
    return x != y ? x < y : a < b;
  });
  std::set<std::string> seen;
  for (std::size_t i : order) {
    Found& entry = found[i];
    if (!entry.info.pci_bus_id.empty() && !seen.insert(entry.info.pci_bus_id).second) continue;
    record.census.gpus.push_back(std::move(entry.info));
    record.devices.push_back(std::move(entry.device));
  }
  if (record.census.gpus.empty()) {
    record.census.problem = failure.empty() ? nothing_found(platforms.size(), skipped)
                                            : "the OpenCL driver failed: " + failure;
  }
  return record;
}

}  // namespace internal

namespace {

const internal::CensusRecord& the_census() {
  static const internal::CensusRecord* const record = [] {
    const char* allow = std::getenv("TAVO_OPENCL_ALLOW_CPU");
    const bool allow_cpu = allow != nullptr && std::strcmp(allow, "1") == 0;
    return new internal::CensusRecord(internal::take_census(opencl_library(), allow_cpu));
  }();
  return *record;
}

}  // namespace

const Census& census() { return the_census().census; }

const ClDevice* census_device(int index) {
  const auto& devices = the_census().devices;
  if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) return nullptr;
  return &devices[static_cast<std::size_t>(index)];
}

}  // namespace tavo::opencl
