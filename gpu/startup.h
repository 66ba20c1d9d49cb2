// The first contact with the CUDA runtime: how many GPUs there are and, when there is none, why,
// in one line a user can act on. A CUDA 13 runtime refuses a driver older than the 580 series
// with the same code it gives without any driver (cudaErrorInsufficientDriver); only the
// driver's version tells the two apart, so both are read before the verdict. Each line names
// the runtime's error so that a search finds it.
// Threading: any thread; it makes its own runtime calls and keeps no state.
#pragma once

#include <string>

namespace tavo {

struct DeviceCensus {
  int count = 0;         // devices the runtime makes visible
  std::string problem;   // empty when count > 0
};

DeviceCensus count_devices();

}  // namespace tavo
