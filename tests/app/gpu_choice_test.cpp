#include "app/gpu_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavo {
namespace {

GpuInfo card(std::string name, std::string backend, std::string pci, bool integrated = false) {
  GpuInfo gpu;
  gpu.name = std::move(name);
  gpu.memory = std::uint64_t{16} << 30;
  gpu.pci_bus_id = std::move(pci);
  gpu.backend = std::move(backend);
  gpu.integrated = integrated;
  return gpu;
}

// A desktop: one NVIDIA card, one AMD card and the processor's integrated GPU.
GpuCensus desktop() {
  GpuCensus census;
  census.gpus = {card("NVIDIA GeForce RTX 4090", "CUDA", "0000:01:00.0"),
                 card("AMD Radeon RX 6800 XT", "OpenCL", "0000:03:00.0"),
                 card("Intel(R) UHD Graphics 770", "OpenCL", "0000:00:02.0", true)};
  return census;
}

struct ChoiceCase {
  const char* label;
  GpuCensus census;
  std::vector<std::int32_t> requested;
  std::vector<std::int32_t> devices;
  std::vector<int> left_out;
  std::vector<std::string> errors;
};

GpuCensus only_integrated() {
  GpuCensus census;
  census.gpus = {card("AMD Radeon Graphics", "OpenCL", "0000:05:00.0", true)};
  census.cuda_problem = "no NVIDIA driver found (cudaErrorInsufficientDriver): install it";
  return census;
}

GpuCensus nothing() {
  GpuCensus census;
  census.cuda_problem = "no NVIDIA card found (cudaErrorNoDevice)";
  census.opencl_problem = "no OpenCL driver is registered (clGetPlatformIDs: "
                          "CL_PLATFORM_NOT_FOUND_KHR)";
  return census;
}

TEST(GpuChoice, DefaultsRequestsAndRefusals) {
  const ChoiceCase cases[] = {
      {"default leaves the integrated GPU out", desktop(), {}, {0, 1}, {2}, {}},
      {"-d names the integrated GPU", desktop(), {2, 0}, {2, 0}, {}, {}},
      {"-d keeps duplicates", desktop(), {1, 1}, {1, 1}, {}, {}},
      {"-d past the list", desktop(), {0, 3}, {}, {}, {"card 3 does not exist (3 card(s) found)"}},
      {"only an integrated GPU", only_integrated(), {}, {}, {0},
       {"only integrated GPUs found (1): they are mined only on request; choose them with -d 0"}},
      {"only an integrated GPU, named", only_integrated(), {0}, {0}, {}, {}},
      {"no GPU: both back ends say why", nothing(), {}, {}, {},
       {"no NVIDIA card found (cudaErrorNoDevice)",
        "OpenCL: no OpenCL driver is registered (clGetPlatformIDs: CL_PLATFORM_NOT_FOUND_KHR)"}},
      {"no GPU, -d given", nothing(), {0}, {}, {},
       {"no NVIDIA card found (cudaErrorNoDevice)",
        "OpenCL: no OpenCL driver is registered (clGetPlatformIDs: CL_PLATFORM_NOT_FOUND_KHR)"}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.label);
    const GpuChoice choice = choose_gpus(c.census, c.requested);
    EXPECT_EQ(choice.devices, c.devices);
    EXPECT_EQ(choice.left_out, c.left_out);
    EXPECT_EQ(choice.errors, c.errors);
  }
}

TEST(GpuChoice, SummaryNamesTheCardItsBackEndAndItsAddress) {
  EXPECT_EQ(gpu_summary_text(card("AMD Radeon RX 6800 XT", "OpenCL", "0000:03:00.0")),
            "AMD Radeon RX 6800 XT (OpenCL 0000:03:00.0) · 16 GB");
  GpuInfo loose = card("gfx90c", "OpenCL", "");
  loose.memory = std::uint64_t{3} << 29;   // 1.5 GiB rounds to 2
  EXPECT_EQ(gpu_summary_text(loose), "gfx90c (OpenCL) · 2 GB");
  // A name longer than the line's room is cut, never overrun.
  const std::string text = gpu_summary_text(card(std::string(300, 'x'), "CUDA", "0000:01:00.0"));
  EXPECT_EQ(text.size(), 159u);
}

}  // namespace
}  // namespace tavo
