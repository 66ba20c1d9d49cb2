// The OpenCL entry points the miner calls, loaded at run time from the ICD loader
// (libOpenCL.so.1) instead of linked: a machine without OpenCL still runs the miner on its CUDA
// cards, and the census can say why there is no OpenCL device. The library is opened once per
// process and never closed (drivers do not expect to be unloaded); every entry point is resolved
// into a table typed from the Khronos headers, so a call through it is checked like a direct
// call. This header and the rest of gpu/opencl/ are the only code that sees OpenCL types.
//
// Threading: opencl_library() may be called from any thread; the first call loads, later ones
// return the same table. The table is immutable; OpenCL itself is thread-safe for every call we
// make except clSetKernelArg on one kernel object, which a context keeps to its own thread.
#pragma once

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <CL/cl_ext.h>

#include <memory>
#include <string>

namespace tavo::opencl {

// Every entry point the miner calls; X(name) for each.
#define TAVO_CL_ENTRY_POINTS(X)                                                            \
  X(clGetPlatformIDs) X(clGetPlatformInfo) X(clGetDeviceIDs) X(clGetDeviceInfo)            \
  X(clCreateContext) X(clReleaseContext) X(clCreateCommandQueue) X(clReleaseCommandQueue)  \
  X(clCreateBuffer) X(clReleaseMemObject) X(clCreateProgramWithSource)                     \
  X(clCreateProgramWithBinary) X(clBuildProgram) X(clGetProgramInfo)                       \
  X(clGetProgramBuildInfo) X(clReleaseProgram) X(clCreateKernel) X(clReleaseKernel)        \
  X(clSetKernelArg) X(clGetKernelWorkGroupInfo) X(clEnqueueWriteBuffer)                    \
  X(clEnqueueFillBuffer) X(clEnqueueReadBuffer) X(clEnqueueNDRangeKernel)                  \
  X(clEnqueueMarkerWithWaitList) X(clFlush) X(clGetEventInfo) X(clSetEventCallback)        \
  X(clReleaseEvent)

// Member `clX` has the type of the Khronos declaration of clX; all are set once loaded.
struct ClApi {
#define TAVO_CL_MEMBER(name) decltype(&::name) name = nullptr;
  TAVO_CL_ENTRY_POINTS(TAVO_CL_MEMBER)
#undef TAVO_CL_MEMBER
};

// The loaded library: `api` when `problem` is empty, otherwise one line saying why OpenCL
// cannot be used (the loader missing, in dlopen's words, or an entry point it lacks).
struct ClLibrary {
  ClApi api;
  std::string problem;

  bool loaded() const { return problem.empty(); }
};

// The process's OpenCL, from libOpenCL.so.1; loaded on the first call.
const ClLibrary& opencl_library();

// The name of an OpenCL error code ("CL_OUT_OF_RESOURCES"); "CL_UNKNOWN_ERROR" for a code the
// headers do not name. Never null.
const char* cl_error_name(cl_int code);

// "<call>: <error name>", or "<call>: OpenCL error <code>" for a code without a name: the one
// shape of every failure text of this back end.
std::string cl_failure(const char* call, cl_int code);

namespace internal {

// Opens `library_name` and resolves the table from it; the handle is never closed. Tests load a
// name that does not exist to see the census without a loader.
std::unique_ptr<ClLibrary> load_library(const char* library_name);

}  // namespace internal

}  // namespace tavo::opencl
