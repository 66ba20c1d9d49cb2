#include "gpu/opencl/cl_api.h"

#include <dlfcn.h>

#include <string_view>

namespace tavo::opencl {

namespace {

// The ICD loader's run-time name (ocl-icd and Khronos' loader both install it); the unversioned
// name exists only where development files are installed.
constexpr char kLoaderName[] = "libOpenCL.so.1";

}  // namespace

namespace internal {

std::unique_ptr<ClLibrary> load_library(const char* library_name) {
  auto library = std::make_unique<ClLibrary>();
  // RTLD_LOCAL keeps the loader's symbols out of the global namespace: drivers resolve their own.
  void* handle = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    library->problem = std::string("OpenCL is not installed: ") +
                       (why != nullptr ? why : library_name);
    return library;
  }
  ClApi& api = library->api;
  // A loader older than OpenCL 1.2 lacks some entry points; say which instead of failing later.
#define TAVO_CL_RESOLVE(name)                                                          \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                \
  if (api.name == nullptr && library->problem.empty()) {                               \
    library->problem = std::string(library_name) + " lacks " #name                     \
                       " (an OpenCL 1.2 loader is needed)";                             \
  }
  TAVO_CL_ENTRY_POINTS(TAVO_CL_RESOLVE)
#undef TAVO_CL_RESOLVE
  if (!library->problem.empty()) library->api = ClApi{};
  return library;
}

}  // namespace internal

const ClLibrary& opencl_library() {
  // Never destroyed: drivers may still call back into code that uses the table at exit.
  static const ClLibrary* const library = internal::load_library(kLoaderName).release();
  return *library;
}

const char* cl_error_name(cl_int code) {
  switch (code) {
#define TAVO_CL_NAME(name) \
  case name:               \
    return #name;
    TAVO_CL_NAME(CL_SUCCESS)
    TAVO_CL_NAME(CL_DEVICE_NOT_FOUND)
    TAVO_CL_NAME(CL_DEVICE_NOT_AVAILABLE)
    TAVO_CL_NAME(CL_COMPILER_NOT_AVAILABLE)
    TAVO_CL_NAME(CL_MEM_OBJECT_ALLOCATION_FAILURE)
    TAVO_CL_NAME(CL_OUT_OF_RESOURCES)
    TAVO_CL_NAME(CL_OUT_OF_HOST_MEMORY)
    TAVO_CL_NAME(CL_PROFILING_INFO_NOT_AVAILABLE)
    TAVO_CL_NAME(CL_MEM_COPY_OVERLAP)
    TAVO_CL_NAME(CL_IMAGE_FORMAT_MISMATCH)
    TAVO_CL_NAME(CL_IMAGE_FORMAT_NOT_SUPPORTED)
    TAVO_CL_NAME(CL_BUILD_PROGRAM_FAILURE)
    TAVO_CL_NAME(CL_MAP_FAILURE)
    TAVO_CL_NAME(CL_MISALIGNED_SUB_BUFFER_OFFSET)
    TAVO_CL_NAME(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST)
    TAVO_CL_NAME(CL_COMPILE_PROGRAM_FAILURE)
    TAVO_CL_NAME(CL_LINKER_NOT_AVAILABLE)
    TAVO_CL_NAME(CL_LINK_PROGRAM_FAILURE)
    TAVO_CL_NAME(CL_DEVICE_PARTITION_FAILED)
    TAVO_CL_NAME(CL_KERNEL_ARG_INFO_NOT_AVAILABLE)
    TAVO_CL_NAME(CL_INVALID_VALUE)
    TAVO_CL_NAME(CL_INVALID_DEVICE_TYPE)
    TAVO_CL_NAME(CL_INVALID_PLATFORM)
    TAVO_CL_NAME(CL_INVALID_DEVICE)
    TAVO_CL_NAME(CL_INVALID_CONTEXT)
    TAVO_CL_NAME(CL_INVALID_QUEUE_PROPERTIES)
    TAVO_CL_NAME(CL_INVALID_COMMAND_QUEUE)
    TAVO_CL_NAME(CL_INVALID_HOST_PTR)
    TAVO_CL_NAME(CL_INVALID_MEM_OBJECT)
    TAVO_CL_NAME(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR)
    TAVO_CL_NAME(CL_INVALID_IMAGE_SIZE)
    TAVO_CL_NAME(CL_INVALID_SAMPLER)
    TAVO_CL_NAME(CL_INVALID_BINARY)
    TAVO_CL_NAME(CL_INVALID_BUILD_OPTIONS)
    TAVO_CL_NAME(CL_INVALID_PROGRAM)
    TAVO_CL_NAME(CL_INVALID_PROGRAM_EXECUTABLE)
    TAVO_CL_NAME(CL_INVALID_KERNEL_NAME)
    TAVO_CL_NAME(CL_INVALID_KERNEL_DEFINITION)
    TAVO_CL_NAME(CL_INVALID_KERNEL)
    TAVO_CL_NAME(CL_INVALID_ARG_INDEX)
    TAVO_CL_NAME(CL_INVALID_ARG_VALUE)
    TAVO_CL_NAME(CL_INVALID_ARG_SIZE)
    TAVO_CL_NAME(CL_INVALID_KERNEL_ARGS)
    TAVO_CL_NAME(CL_INVALID_WORK_DIMENSION)
    TAVO_CL_NAME(CL_INVALID_WORK_GROUP_SIZE)
    TAVO_CL_NAME(CL_INVALID_WORK_ITEM_SIZE)
    TAVO_CL_NAME(CL_INVALID_GLOBAL_OFFSET)
    TAVO_CL_NAME(CL_INVALID_EVENT_WAIT_LIST)
    TAVO_CL_NAME(CL_INVALID_EVENT)
    TAVO_CL_NAME(CL_INVALID_OPERATION)
    TAVO_CL_NAME(CL_INVALID_GL_OBJECT)
    TAVO_CL_NAME(CL_INVALID_BUFFER_SIZE)
    TAVO_CL_NAME(CL_INVALID_MIP_LEVEL)
    TAVO_CL_NAME(CL_INVALID_GLOBAL_WORK_SIZE)
    TAVO_CL_NAME(CL_INVALID_PROPERTY)
    TAVO_CL_NAME(CL_INVALID_IMAGE_DESCRIPTOR)
    TAVO_CL_NAME(CL_INVALID_COMPILER_OPTIONS)
    TAVO_CL_NAME(CL_INVALID_LINKER_OPTIONS)
    TAVO_CL_NAME(CL_INVALID_DEVICE_PARTITION_COUNT)
    TAVO_CL_NAME(CL_PLATFORM_NOT_FOUND_KHR)
    TAVO_CL_NAME(CL_CONTEXT_TERMINATED_KHR)
#undef TAVO_CL_NAME
    // Named by OpenCL 2.0 and later headers, which a 1.2 target does not expose; drivers of
    // those versions still return them.
    case -69:
      return "CL_INVALID_PIPE_SIZE";
    case -70:
      return "CL_INVALID_DEVICE_QUEUE";
    case -71:
      return "CL_INVALID_SPEC_ID";
    case -72:
      return "CL_MAX_SIZE_RESTRICTION_EXCEEDED";
    default:
      return "CL_UNKNOWN_ERROR";
  }
}

std::string cl_failure(const char* call, cl_int code) {
  const char* name = cl_error_name(code);
  if (std::string_view(name) == "CL_UNKNOWN_ERROR") {
    return std::string(call) + ": OpenCL error " + std::to_string(code);
  }
  return std::string(call) + ": " + name;
}

}  // namespace tavo::opencl
