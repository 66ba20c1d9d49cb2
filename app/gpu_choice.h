// The choice of the GPUs a run mines on, from the machine's list (CUDA cards, then OpenCL GPUs)
// and the -d option, and the start-up summary's text for a card. Integrated GPUs (an iGPU or an
// APU, sharing the host's memory) are mined only when -d names them, so that a desktop is not
// slowed by default. Pure functions of their arguments: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/gpu_list.h"

namespace tavo {

struct GpuChoice {
  std::vector<std::int32_t> devices;   // the cards to mine on, in the order -d gave them
  std::vector<int> left_out;           // integrated GPUs listed but not mined
  std::vector<std::string> errors;     // why the run cannot start, one line each; empty if it can
};

// `requested` is -d's list; empty means every card that is not integrated.
GpuChoice choose_gpus(const GpuCensus& census, const std::vector<std::int32_t>& requested);

// "AMD Radeon RX 6800 XT (OpenCL 0000:03:00.0) · 16 GB": the card, its back end and its PCI
// address, and its memory in GiB.
std::string gpu_summary_text(const GpuInfo& gpu);

}  // namespace tavo
