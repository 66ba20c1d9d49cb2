// The OpenCL environment of a test program, set before its first OpenCL call: the loader sees
// PoCL alone (a vendors folder holding a copy of its .icd file), PoCL keeps its kernel cache in
// the build tree, and the program cache of the miner goes to the build tree too, never to $HOME.
// Which setting a program gets is chosen when it is built (the census is taken once per process):
//   default                  PoCL, CPU devices admitted (TAVO_OPENCL_ALLOW_CPU=1)
//   TAVO_OPENCL_GPU_ONLY     PoCL, CPU devices not admitted
//   TAVO_OPENCL_NO_DRIVER    an empty vendors folder: the loader finds no driver
// The settings are made by a GoogleTest environment before any test runs. Single-threaded.
#pragma once

#include <string>

namespace tavo::test {

// The folder the miner's program cache uses in this program ($CACHE_DIRECTORY).
std::string opencl_program_cache();

}  // namespace tavo::test
