// The hardware monitor against the NVML stand-in variants, each found only through the library
// search path, as the real library would be. The stand-in numbers its two cards the other way
// round from CUDA, as the real library may, so only a lookup by PCI bus id reads the right card.
// Cards the library does not know are read from the hwmon files of a sysfs tree the test builds;
// the other tests give an empty tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tavo {
namespace {

// Card 0 (bus 0a) and card 1 (bus 0b) as the monitor must show them.
constexpr const char* kCard0 = "0000:0a:00.0 61 150600 45";
constexpr const char* kCard1 = "0000:0b:00.0 62 200700 50";

std::string probe(const std::string& variant, const std::optional<std::string>& visible,
                  const std::string& sysfs_root) {
  test::ProcessLaunch launch;
  launch.argv = {TAVO_BUILD_DIR "/tests/app/nvml_probe", sysfs_root};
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
  const test::TempDir sysfs;
  for (const Case& c : cases) {
    EXPECT_EQ(probe("standard", c.visible, sysfs.path()), c.expected)
        << c.visible.value_or("(unset)");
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
  const test::TempDir sysfs;
  for (const Case& c : cases) {
    EXPECT_EQ(probe(c.variant, std::nullopt, sysfs.path()), c.expected) << c.variant;
  }
}

TEST(Monitor, CardsTheLibraryDoesNotKnowAreReadFromHwmon) {
  // Both cards have hwmon readings unlike the library's, so each line shows which source served it.
  const test::TempDir sysfs;
  const std::pair<const char*, const char*> cards[] = {{"0000:0a:00.0", "70000\n"},
                                                       {"0000:0b:00.0", "71000\n"}};
  for (const auto& [pci, millidegrees] : cards) {
    const std::filesystem::path folder =
        std::filesystem::path(sysfs.path()) / "bus/pci/devices" / pci / "hwmon/hwmon1";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(test::write_file((folder / "temp1_input").string(), millidegrees));
    ASSERT_TRUE(test::write_file((folder / "power1_average").string(), "95000000\n"));
    ASSERT_TRUE(test::write_file((folder / "pwm1").string(), "51\n"));
  }
  const std::string hwmon0 = "0000:0a:00.0 70 95000 20";
  const std::string hwmon1 = "0000:0b:00.0 71 95000 20";
  struct Case {
    std::string variant;
    std::string expected;
  };
  const Case cases[] = {
      {"standard", std::string("available 1\ngpu0 ") + kCard0 + "\ngpu1 " + kCard1 + "\n"},
      // A card the library knows keeps its own gaps: its readings are never mixed with hwmon's.
      {"no-fan", "available 1\ngpu0 0000:0a:00.0 61 150600 -\ngpu1 0000:0b:00.0 62 200700 -\n"},
      {"bad-handle", std::string("available 1\ngpu0 ") + kCard0 + "\ngpu1 " + hwmon1 + "\n"},
      {"init-fails", "available 0\ngpu0 " + hwmon0 + "\ngpu1 " + hwmon1 + "\n"},
      {"", "available 0\ngpu0 " + hwmon0 + "\ngpu1 " + hwmon1 + "\n"},  // no library
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe(c.variant, std::nullopt, sysfs.path()), c.expected) << c.variant;
  }
}

}  // namespace
}  // namespace tavo
