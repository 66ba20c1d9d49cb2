// The OpenCL program of a device: every kernel of every profile and form, built from the source
// embedded in the binary (gpu/kernels/*.cl), and kept as the driver's binary in a cache folder so
// that later starts skip the compiler. The cache is keyed on everything that changes the binary
// (the source, the build options, the device's name, the driver's and the platform's version);
// whatever is wrong with a cached file (another key, a short or damaged file, a binary the driver
// refuses) only means building from source, and a cache that cannot be written costs the next
// start a build, nothing more.
//
// Cache folder: $CACHE_DIRECTORY (systemd's CacheDirectory=), else $XDG_CACHE_HOME/tavo-vornic-qrb,
// else $HOME/.cache/tavo-vornic-qrb. Files are written to a temporary name and renamed, so that
// processes building at once never read each other's half-written file.
//
// Threading: build_program may run on several threads at once, for different contexts; each
// call uses only its arguments (and the file system).
#pragma once

#include <string>
#include <string_view>

#include "gpu/device_result.h"
#include "gpu/opencl/cl_api.h"
#include "gpu/opencl/cl_devices.h"

namespace tavo::opencl {

// The options every build of the program gets.
inline constexpr char kBuildOptions[] = "-cl-std=CL1.2";

struct ProgramBuild {
  cl_program program = nullptr;   // built for the device when result.ok(); the caller releases it
  DeviceResult result;            // kBuildFailed: "<device name>: the OpenCL program did not
                                  // build: <the build log's first error line>"
  bool from_cache = false;        // the binary came from the cache folder
  bool cached = false;            // this call wrote the binary to the cache folder
};

// The program of `device` in `context` (a context of that device alone), from the cache when it
// holds a matching binary, else from the embedded source.
ProgramBuild build_program(const ClApi& cl, cl_context context, const ClDevice& device);

// The cache folder the environment names; empty when it names none.
std::string program_cache_folder();

namespace internal {

// build_program with the source text and the cache folder given (an empty folder: no cache).
ProgramBuild build_program(const ClApi& cl, cl_context context, const ClDevice& device,
                           std::string_view source, const std::string& cache_folder);

}  // namespace internal

}  // namespace tavo::opencl
