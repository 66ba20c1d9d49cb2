// The stand-in's test hooks (platform/cuda_runtime_cpu_testing.h), in a library of their own that
// only tests link: the program never counts, censuses or reconfigures its runtime.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/cuda_runtime_cpu_internal.h"
#include "platform/cuda_runtime_cpu_testing.h"

namespace tavo_cpu {

LiveObjects live_objects() { return Runtime::get().live(); }

std::uint64_t runtime_calls() {
  std::uint64_t total = 0;
  for (int i = 0; i < static_cast<int>(Entry::kCount); ++i) total += Runtime::get().calls(i);
  return total;
}

std::uint64_t runtime_calls(const char* entry_point) {
  for (int i = 0; i < static_cast<int>(Entry::kCount); ++i) {
    if (std::strcmp(entry_name(static_cast<Entry>(i)), entry_point) == 0) {
      return Runtime::get().calls(i);
    }
  }
  return 0;
}

bool configure(int device_count, const char* fault_plan) {
  std::string error;
  return Runtime::get().configure(device_count, fault_plan != nullptr ? fault_plan : "", &error);
}

}  // namespace tavo_cpu
