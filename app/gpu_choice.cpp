#include "app/gpu_choice.h"

#include <cstddef>
#include <cstdio>

namespace tavo {

namespace {

// Why the machine offers nothing to mine on: each back end's own reason.
std::vector<std::string> no_gpu_lines(const GpuCensus& census) {
  std::vector<std::string> lines;
  if (!census.cuda_problem.empty()) lines.push_back(census.cuda_problem);
  if (!census.opencl_problem.empty()) lines.push_back("OpenCL: " + census.opencl_problem);
  if (lines.empty()) lines.push_back("no GPU found");
  return lines;
}

}  // namespace

GpuChoice choose_gpus(const GpuCensus& census, const std::vector<std::int32_t>& requested) {
  GpuChoice choice;
  const int count = static_cast<int>(census.gpus.size());
  if (count < 1) {
    choice.errors = no_gpu_lines(census);
    return choice;
  }
  if (!requested.empty()) {
    // Duplicates stay: each entry gets its own worker.
    for (const std::int32_t d : requested) {
      if (d >= count) {
        choice.errors.push_back("card " + std::to_string(d) + " does not exist (" +
                                std::to_string(count) + " card(s) found)");
        return choice;
      }
    }
    choice.devices = requested;
    return choice;
  }
  for (int d = 0; d < count; ++d) {
    if (census.gpus[static_cast<std::size_t>(d)].integrated) {
      choice.left_out.push_back(d);
    } else {
      choice.devices.push_back(d);
    }
  }
  if (choice.devices.empty()) {
    std::string listed;
    for (const int d : choice.left_out) listed += (listed.empty() ? "" : ",") + std::to_string(d);
    choice.errors.push_back("only integrated GPUs found (" + std::to_string(count) +
                            "): they are mined only on request; choose them with -d " + listed);
  }
  return choice;
}

std::string gpu_summary_text(const GpuInfo& gpu) {
  std::string card = gpu.name + " (" + gpu.backend;
  if (!gpu.pci_bus_id.empty()) card += " " + gpu.pci_bus_id;
  card += ")";
  char text[160];
  std::snprintf(text, sizeof text, "%s · %.0f GB", card.c_str(),
                static_cast<double>(gpu.memory) / (1024.0 * 1024.0 * 1024.0));
  return text;
}

}  // namespace tavo
