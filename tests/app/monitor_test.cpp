// The hardware monitor against the NVML stand-in variants, each found only through the library
// search path, as the real library would be. The stand-in numbers its two cards the other way
// round from CUDA, as the real library may, so only a lookup by PCI bus id reads the right card.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/process.h"

namespace tavo {
namespace {

// Card 0 (bus 0a) and card 1 (bus 0b) as the monitor must show them.
constexpr const char* kCard0 = "0000:0a:00.0 61 150600 45";
constexpr const char* kCard1 = "0000:0b:00.0 62 200700 50";

std::string probe(const std::string& variant, const std::optional<std::string>& visible) {
  test::ProcessLaunch launch;
  launch.argv = {TAVO_BUILD_DIR "/tests/app/nvml_probe"};
  launch.set_env = {{"TAVO_CPU_DEVICES", "2"}};
  if (!variant.empty()) launch.set_env.push_back({"LD_LIBRARY_PATH", TAVO_BUILD_DIR "/nvml/" + variant});
  else launch.unset_env.push_back("LD_LIBRARY_PATH");
  if (visible) launch.set_env.push_back({"CUDA_VISIBLE_DEVICES", *visible});
  else launch.unset_env.push_back("CUDA_VISIBLE_DEVICES");
  const test::ProcessResult r = test::run_process(launch, std::chrono::seconds(10));
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  return r.out;
}

TEST(Monitor, EachGpuShowsItsOwnCardWhateverCudaVisibleDevicesSelects) {
  struct Case {
    std::optional<std::string> visible;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::string("available 1\ngpu0 ") + kCard0 + "\ngpu1 " + kCard1 + "\n"},
      {"1", std::string("available 1\ngpu0 ") + kCard1 + "\n"},
      {"1,0", std::string("available 1\ngpu0 ") + kCard1 + "\ngpu1 " + kCard0 + "\n"},
      // The list ends at its first entry that is no card of the host or repeats one.
      {"1,5,0", std::string("available 1\ngpu0 ") + kCard1 + "\n"},
      {"0,0", std::string("available 1\ngpu0 ") + kCard0 + "\n"},
      {"-1", "available 1\n"},
      {"", "available 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe("standard", c.visible), c.expected) << c.visible.value_or("(unset)");
  }
}

TEST(Monitor, EachMissingPieceOnlyRemovesItsOwnReadings) {
  struct Case {
    std::string variant;
    std::string expected;
  };
  const Case cases[] = {
      {"no-fan", "available 1\ngpu0 0000:0a:00.0 61 150600 -\ngpu1 0000:0b:00.0 62 200700 -\n"},
      {"bad-handle", "available 1\ngpu0 0000:0a:00.0 61 150600 45\ngpu1 0000:0b:00.0 - - -\n"},
      // Only one of the two temperature calls is needed: the newer one is preferred, the older
      // one serves libraries from before it.
      {"no-temperature-v", std::string("available 1\ngpu0 ") + kCard0 + "\ngpu1 " + kCard1 + "\n"},
      {"old-temperature-gone",
       std::string("available 1\ngpu0 ") + kCard0 + "\ngpu1 " + kCard1 + "\n"},
      {"init-fails", "available 0\ngpu0 0000:0a:00.0 - - -\ngpu1 0000:0b:00.0 - - -\n"},
      {"", "available 0\ngpu0 0000:0a:00.0 - - -\ngpu1 0000:0b:00.0 - - -\n"},  // no library
  };
  for (const Case& c : cases) EXPECT_EQ(probe(c.variant, std::nullopt), c.expected) << c.variant;
}

}  // namespace
}  // namespace tavo
