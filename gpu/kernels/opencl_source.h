// The OpenCL program of the AMD and Intel back end: the text of every kernel of every profile and
// hash form, as one source for clBuildProgram. It is gpu/kernels/*.cl joined at build time
// (cmake/embed_text.cmake), the Keccak tables first; each part begins with a #line directive, so
// a build log names the .cl file and line. Immutable data; any thread may call it.
#pragma once

#include <string_view>

namespace tavo {

// The whole program text. Never empty; the view stays valid for the life of the process.
std::string_view opencl_kernel_source();

}  // namespace tavo
