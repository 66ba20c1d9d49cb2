/* An OpenCL loader whose every call fails, as a broken driver's do: the miner must mine on its
 * CUDA cards as if OpenCL were absent, and say nothing on standard error. Built as
 * libOpenCL.so.1 in a folder of its own that the test puts first on the library search path.
 * With FAILING_OPENCL=build in the environment it is a driver of one AMD GPU on which every
 * program build fails instead: the census finds the card, and nothing can mine on it. */
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <stdlib.h>
#include <string.h>

#define FAIL CL_OUT_OF_HOST_MEMORY

static int only_builds_fail(void) {
  const char* mode = getenv("FAILING_OPENCL");
  return mode != NULL && strcmp(mode, "build") == 0;
}

/* One answer of an info query, as the drivers give it: size first, then the value. */
static cl_int answer(const void* value, size_t size, size_t room, void* out, size_t* size_ret) {
  if (size_ret) *size_ret = size;
  if (out) {
    if (room < size) return CL_INVALID_VALUE;
    memcpy(out, value, size);
  }
  return CL_SUCCESS;
}
static cl_int text(const char* value, size_t room, void* out, size_t* size_ret) {
  return answer(value, strlen(value) + 1, room, out, size_ret);
}

static const cl_platform_id kPlatform = (cl_platform_id)0x100;
static const cl_device_id kDevice = (cl_device_id)0x200;

static void* failed(cl_int* errcode_ret) {
  if (errcode_ret) *errcode_ret = FAIL;
  return 0;
}

cl_int clGetPlatformIDs(cl_uint n, cl_platform_id* p, cl_uint* np) {
  if (!only_builds_fail()) return FAIL;
  if (np) *np = 1;
  if (p && n >= 1) p[0] = kPlatform;
  return CL_SUCCESS;
}
cl_int clGetPlatformInfo(cl_platform_id p, cl_platform_info i, size_t s, void* v, size_t* r) {
  (void)p;
  if (!only_builds_fail()) return FAIL;
  return i == CL_PLATFORM_VERSION ? text("OpenCL 2.1 unbuildable", s, v, r) : CL_INVALID_VALUE;
}
cl_int clGetDeviceIDs(cl_platform_id p, cl_device_type t, cl_uint n, cl_device_id* d, cl_uint* nd) {
  (void)p, (void)t;
  if (!only_builds_fail()) return FAIL;
  if (nd) *nd = 1;
  if (d && n >= 1) d[0] = kDevice;
  return CL_SUCCESS;
}
cl_int clGetDeviceInfo(cl_device_id d, cl_device_info i, size_t s, void* v, size_t* r) {
  (void)d;
  if (!only_builds_fail()) return FAIL;
  const cl_device_type gpu = CL_DEVICE_TYPE_GPU;
  const cl_uint amd = 0x1002;
  const cl_bool yes = CL_TRUE;
  const cl_bool no = CL_FALSE;
  const cl_ulong memory = (cl_ulong)8 << 30;
  switch (i) {
    case CL_DEVICE_TYPE: return answer(&gpu, sizeof gpu, s, v, r);
    case CL_DEVICE_VENDOR_ID: return answer(&amd, sizeof amd, s, v, r);
    case CL_DEVICE_AVAILABLE:
    case CL_DEVICE_COMPILER_AVAILABLE:
    case CL_DEVICE_ENDIAN_LITTLE: return answer(&yes, sizeof yes, s, v, r);
    case CL_DEVICE_HOST_UNIFIED_MEMORY: return answer(&no, sizeof no, s, v, r);
    case CL_DEVICE_GLOBAL_MEM_SIZE: return answer(&memory, sizeof memory, s, v, r);
    case CL_DEVICE_OPENCL_C_VERSION: return text("OpenCL C 2.0 ", s, v, r);
    case CL_DEVICE_NAME: return text("Unbuildable Radeon", s, v, r);
    case CL_DRIVER_VERSION: return text("1.0", s, v, r);
    case CL_DEVICE_EXTENSIONS: return text("", s, v, r);
    default: return CL_INVALID_VALUE;
  }
}
cl_context clCreateContext(const cl_context_properties* p, cl_uint n, const cl_device_id* d,
                           void(CL_CALLBACK* f)(const char*, const void*, size_t, void*), void* u,
                           cl_int* e) {
  (void)p, (void)n, (void)d, (void)f, (void)u;
  if (!only_builds_fail()) return (cl_context)failed(e);
  if (e) *e = CL_SUCCESS;
  return (cl_context)0x300;
}
cl_int clReleaseContext(cl_context c) {
  (void)c;
  return only_builds_fail() ? CL_SUCCESS : FAIL;
}
cl_command_queue clCreateCommandQueue(cl_context c, cl_device_id d, cl_command_queue_properties p,
                                      cl_int* e) {
  (void)c, (void)d, (void)p;
  return (cl_command_queue)failed(e);
}
cl_int clReleaseCommandQueue(cl_command_queue q) {
  (void)q;
  return FAIL;
}
cl_mem clCreateBuffer(cl_context c, cl_mem_flags f, size_t s, void* h, cl_int* e) {
  (void)c, (void)f, (void)s, (void)h;
  return (cl_mem)failed(e);
}
cl_int clReleaseMemObject(cl_mem m) {
  (void)m;
  return FAIL;
}
cl_program clCreateProgramWithSource(cl_context c, cl_uint n, const char** s, const size_t* l,
                                     cl_int* e) {
  (void)c, (void)n, (void)s, (void)l;
  if (!only_builds_fail()) return (cl_program)failed(e);
  if (e) *e = CL_SUCCESS;
  return (cl_program)0x400;
}
cl_program clCreateProgramWithBinary(cl_context c, cl_uint n, const cl_device_id* d,
                                     const size_t* l, const unsigned char** b, cl_int* st,
                                     cl_int* e) {
  (void)c, (void)n, (void)d, (void)l, (void)b, (void)st;
  return (cl_program)failed(e);
}
cl_int clBuildProgram(cl_program p, cl_uint n, const cl_device_id* d, const char* o,
                      void(CL_CALLBACK* f)(cl_program, void*), void* u) {
  (void)p, (void)n, (void)d, (void)o, (void)f, (void)u;
  return only_builds_fail() ? CL_BUILD_PROGRAM_FAILURE : FAIL;
}
cl_int clGetProgramInfo(cl_program p, cl_program_info i, size_t s, void* v, size_t* r) {
  (void)p, (void)i, (void)s, (void)v, (void)r;
  return FAIL;
}
cl_int clGetProgramBuildInfo(cl_program p, cl_device_id d, cl_program_build_info i, size_t s,
                             void* v, size_t* r) {
  (void)p, (void)d;
  if (!only_builds_fail() || i != CL_PROGRAM_BUILD_LOG) return FAIL;
  return text("input.cl:12:3: error: use of undeclared identifier 'rotate'\n", s, v, r);
}
cl_int clReleaseProgram(cl_program p) {
  (void)p;
  return only_builds_fail() ? CL_SUCCESS : FAIL;
}
cl_kernel clCreateKernel(cl_program p, const char* n, cl_int* e) {
  (void)p, (void)n;
  return (cl_kernel)failed(e);
}
cl_int clReleaseKernel(cl_kernel k) {
  (void)k;
  return FAIL;
}
cl_int clSetKernelArg(cl_kernel k, cl_uint i, size_t s, const void* v) {
  (void)k, (void)i, (void)s, (void)v;
  return FAIL;
}
cl_int clGetKernelWorkGroupInfo(cl_kernel k, cl_device_id d, cl_kernel_work_group_info i,
                                size_t s, void* v, size_t* r) {
  (void)k, (void)d, (void)i, (void)s, (void)v, (void)r;
  return FAIL;
}
cl_int clEnqueueWriteBuffer(cl_command_queue q, cl_mem m, cl_bool b, size_t o, size_t s,
                            const void* p, cl_uint n, const cl_event* w, cl_event* e) {
  (void)q, (void)m, (void)b, (void)o, (void)s, (void)p, (void)n, (void)w, (void)e;
  return FAIL;
}
cl_int clEnqueueFillBuffer(cl_command_queue q, cl_mem m, const void* p, size_t ps, size_t o,
                           size_t s, cl_uint n, const cl_event* w, cl_event* e) {
  (void)q, (void)m, (void)p, (void)ps, (void)o, (void)s, (void)n, (void)w, (void)e;
  return FAIL;
}
cl_int clEnqueueReadBuffer(cl_command_queue q, cl_mem m, cl_bool b, size_t o, size_t s, void* p,
                           cl_uint n, const cl_event* w, cl_event* e) {
  (void)q, (void)m, (void)b, (void)o, (void)s, (void)p, (void)n, (void)w, (void)e;
  return FAIL;
}
cl_int clEnqueueNDRangeKernel(cl_command_queue q, cl_kernel k, cl_uint d, const size_t* o,
                              const size_t* g, const size_t* l, cl_uint n, const cl_event* w,
                              cl_event* e) {
  (void)q, (void)k, (void)d, (void)o, (void)g, (void)l, (void)n, (void)w, (void)e;
  return FAIL;
}
cl_int clEnqueueMarkerWithWaitList(cl_command_queue q, cl_uint n, const cl_event* w, cl_event* e) {
  (void)q, (void)n, (void)w, (void)e;
  return FAIL;
}
cl_int clFlush(cl_command_queue q) {
  (void)q;
  return FAIL;
}
cl_int clGetEventInfo(cl_event ev, cl_event_info i, size_t s, void* v, size_t* r) {
  (void)ev, (void)i, (void)s, (void)v, (void)r;
  return FAIL;
}
cl_int clSetEventCallback(cl_event ev, cl_int t, void(CL_CALLBACK* f)(cl_event, cl_int, void*),
                          void* u) {
  (void)ev, (void)t, (void)f, (void)u;
  return FAIL;
}
cl_int clReleaseEvent(cl_event ev) {
  (void)ev;
  return FAIL;
}
