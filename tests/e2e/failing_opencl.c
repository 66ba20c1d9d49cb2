/* An OpenCL loader whose every call fails, as a broken driver's do: the miner must mine on its
 * CUDA cards as if OpenCL were absent, and say nothing on standard error. Built as
 * libOpenCL.so.1 in a folder of its own that the test puts first on the library search path. */
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#define FAIL CL_OUT_OF_HOST_MEMORY

static void* failed(cl_int* errcode_ret) {
  if (errcode_ret) *errcode_ret = FAIL;
  return 0;
}

cl_int clGetPlatformIDs(cl_uint n, cl_platform_id* p, cl_uint* np) {
  (void)n, (void)p, (void)np;
  return FAIL;
}
cl_int clGetPlatformInfo(cl_platform_id p, cl_platform_info i, size_t s, void* v, size_t* r) {
  (void)p, (void)i, (void)s, (void)v, (void)r;
  return FAIL;
}
cl_int clGetDeviceIDs(cl_platform_id p, cl_device_type t, cl_uint n, cl_device_id* d, cl_uint* nd) {
  (void)p, (void)t, (void)n, (void)d, (void)nd;
  return FAIL;
}
cl_int clGetDeviceInfo(cl_device_id d, cl_device_info i, size_t s, void* v, size_t* r) {
  (void)d, (void)i, (void)s, (void)v, (void)r;
  return FAIL;
}
cl_context clCreateContext(const cl_context_properties* p, cl_uint n, const cl_device_id* d,
                           void(CL_CALLBACK* f)(const char*, const void*, size_t, void*), void* u,
                           cl_int* e) {
  (void)p, (void)n, (void)d, (void)f, (void)u;
  return (cl_context)failed(e);
}
cl_int clReleaseContext(cl_context c) {
  (void)c;
  return FAIL;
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
  return (cl_program)failed(e);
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
  return FAIL;
}
cl_int clGetProgramInfo(cl_program p, cl_program_info i, size_t s, void* v, size_t* r) {
  (void)p, (void)i, (void)s, (void)v, (void)r;
  return FAIL;
}
cl_int clGetProgramBuildInfo(cl_program p, cl_device_id d, cl_program_build_info i, size_t s,
                             void* v, size_t* r) {
  (void)p, (void)d, (void)i, (void)s, (void)v, (void)r;
  return FAIL;
}
cl_int clReleaseProgram(cl_program p) {
  (void)p;
  return FAIL;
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
