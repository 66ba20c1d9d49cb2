// The OpenCL built-ins the kernels call, defined for the static gate (scripts/opencl-gate.sh)
// alone: it compiles the kernels with clang for AMD GPUs (--target=amdgcn-amd-amdhsa -nogpulib)
// without ROCm's device libraries, which Debian lacks and which would otherwise define them. The
// product never uses this file: a card's driver brings its own built-ins, and the embedded source
// (gpu/kernels/CMakeLists.txt) does not list it.
//
// Each definition keeps the semantics of the OpenCL C 1.2 built-in of that name (Khronos's
// reference pages), or the gate's instruction counts would describe other code than a driver
// builds: get_global_id includes the global offset, the atomic is a device-wide read-modify-write
// that returns the old value, rotate takes its count modulo the width. Only the overloads the
// kernels call are here; a call to any other built-in stays a call, which the gate rejects.
//
// The work-group size and the global offset are read where AMD's code object version 5 puts them
// (LLVM's AMDGPUUsage, "Code Object V5 Metadata": hidden_group_size_x at byte 12 of the implicit
// arguments, hidden_global_offset_x at byte 40); the gate compiles with -mcode-object-version=5.
// With reqd_work_group_size the compiler folds the size to a constant, as it does with ROCm.
// Definitions are not static: the compiler declares the built-ins first, and a redeclaration
// cannot change their linkage. Pure functions, except atomic_inc.

#define TAVO_BUILTIN __attribute__((overloadable, always_inline))

// Byte offsets in the implicit kernel arguments (code object version 5).
#define TAVO_IMPLICIT_GLOBAL_OFFSET 40

TAVO_BUILTIN size_t get_global_id(uint dim) {
  __constant const ulong* offsets =
      (__constant const ulong*)((__constant const char*)__builtin_amdgcn_implicitarg_ptr() +
                                TAVO_IMPLICIT_GLOBAL_OFFSET);
  switch (dim) {
    case 0:
      return (size_t)__builtin_amdgcn_workgroup_id_x() * __builtin_amdgcn_workgroup_size_x() +
             __builtin_amdgcn_workitem_id_x() + offsets[0];
    case 1:
      return (size_t)__builtin_amdgcn_workgroup_id_y() * __builtin_amdgcn_workgroup_size_y() +
             __builtin_amdgcn_workitem_id_y() + offsets[1];
    case 2:
      return (size_t)__builtin_amdgcn_workgroup_id_z() * __builtin_amdgcn_workgroup_size_z() +
             __builtin_amdgcn_workitem_id_z() + offsets[2];
    default:
      return 0;   // what OpenCL defines for a dimension past the third
  }
}

// OpenCL 1.2's atomics are relaxed and atomic across the device.
TAVO_BUILTIN uint atomic_inc(volatile __global uint* p) {
  return __scoped_atomic_fetch_add(p, 1u, __ATOMIC_RELAXED, __MEMORY_SCOPE_DEVICE);
}

TAVO_BUILTIN uint rotate(uint v, uint n) {
  return __builtin_rotateleft32(v, n);
}

TAVO_BUILTIN ulong rotate(ulong v, ulong n) {
  return __builtin_rotateleft64(v, n);
}

// Each bit from b where c has a 1, from a where c has a 0.
TAVO_BUILTIN uint2 bitselect(uint2 a, uint2 b, uint2 c) {
  return (a & ~c) | (b & c);
}
