// HwmonReader against sysfs trees the tests build in a temporary folder: which files give which
// readings in which units, which folder of a card is read, which addresses may become a path,
// and how the energy counter turns into power between reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/hwmon.h"
#include "tests/support/temp_dir.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Files = std::vector<std::pair<std::string, std::string>>;

const Clock::time_point kStart{};

// Card n of a table of cases, so that every case has a card of its own.
std::string card_address(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "0000:%02x:00.0", n);
  return text;
}

// "celsius mW fan", "-" for a missing reading; "none" when the reader does not know the card.
std::string show(const std::optional<GpuReadings>& r) {
  if (!r) return "none";
  auto one = [](const std::optional<unsigned>& v) { return v ? std::to_string(*v) : "-"; };
  return one(r->celsius) + " " + one(r->milliwatts) + " " + one(r->fan_percent);
}

class Hwmon : public ::testing::Test {
 protected:
  // Writes `files` into <root>/bus/pci/devices/<card>/hwmon/<folder>/; `card` is used as given.
  void put(const std::string& card, const std::string& folder, const Files& files) {
    const fs::path dir = fs::path(root_.path()) / "bus/pci/devices" / card / "hwmon" / folder;
    fs::create_directories(dir);
    for (const auto& [name, content] : files) {
      ASSERT_TRUE(test::write_file((dir / name).string(), content));
    }
  }

  fs::path folder(const std::string& card) const {
    return fs::path(root_.path()) / "bus/pci/devices" / card / "hwmon/hwmon0";
  }

  std::string read(const std::string& pci, Clock::time_point at = kStart) {
    return show(reader_.read(pci, at));
  }

  test::TempDir root_;
  HwmonReader reader_{root_.path()};
};

TEST_F(Hwmon, FilesGiveReadingsInTheReportsUnits) {
  struct Case {
    const char* what;
    Files files;
    const char* expected;
  };
  const Case cases[] = {
      {"amdgpu, every file: the average power and the duty cycle win",
       {{"temp1_input", "65432\n"}, {"power1_average", "123456789\n"},
        {"power1_input", "1000000\n"}, {"energy1_input", "5000000\n"}, {"pwm1", "128\n"},
        {"fan1_input", "1000\n"}, {"fan1_max", "4000\n"}},
       "65 123457 50"},
      {"power1_input only", {{"power1_input", "250000000\n"}}, "- 250000 -"},
      {"Intel xe: no temp1, the package as temp2", {{"temp2_input", "48000\n"}}, "48 - -"},
      {"temp1 wins over temp2", {{"temp1_input", "50000\n"}, {"temp2_input", "90000\n"}}, "50 - -"},
      {"no pwm1: the speed against the top speed",
       {{"fan1_input", "1234\n"}, {"fan1_max", "3000\n"}}, "- - 41"},
      {"full duty cycle", {{"pwm1", "255"}}, "- - 100"},
      {"a duty cycle rounds to the nearest percent", {{"pwm1", "191\n"}}, "- - 75"},
      {"a tachometer past the top speed",
       {{"fan1_input", "3300\n"}, {"fan1_max", "3000\n"}}, "- - 100"},
      {"a speed without a top speed", {{"fan1_input", "1500\n"}}, "- - -"},
      {"a top speed of zero", {{"fan1_input", "1500\n"}, {"fan1_max", "0\n"}}, "- - -"},
      {"half a degree rounds up", {{"temp1_input", "64500\n"}}, "65 - -"},
      {"less than half a degree rounds down", {{"temp1_input", "64499\n"}}, "64 - -"},
      {"garbage",
       {{"temp1_input", "abc\n"}, {"power1_average", ""}, {"power1_input", "12x\n"}, {"pwm1", "\n"},
        {"fan1_input", " 100\n"}, {"fan1_max", "2000\n"}},
       "- - -"},
      {"out of range",
       {{"temp1_input", "-5000\n"}, {"power1_average", "99999999999\n"}, {"pwm1", "300\n"},
        {"fan1_input", "900000\n"}, {"fan1_max", "3000\n"}},
       "- - -"},
      {"absurd temperature, broken average power beside a good instant one",
       {{"temp1_input", "511000\n"}, {"power1_average", "-1\n"}, {"power1_input", "75000000\n"}},
       "- 75000 -"},
      {"a number too long for any reading",
       {{"temp1_input", "000000000000000000000000000000065000\n"}}, "- - -"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string pci = card_address(n++);
    put(pci, "hwmon0", c.files);
    EXPECT_EQ(read(pci), c.expected) << c.what;
  }
}

TEST_F(Hwmon, UnreadableFileLeavesOnlyItsReadingOut) {
  put("0000:03:00.0", "hwmon0", {{"power1_input", "42000000\n"}});
  fs::create_directories(folder("0000:03:00.0") / "temp1_input");
  EXPECT_EQ(read("0000:03:00.0"), "- 42000 -");
}

TEST_F(Hwmon, CardWithoutReadingFilesIsUnknown) {
  put("0000:03:00.0", "hwmon0", {{"name", "amdgpu\n"}, {"power1_cap", "200000000\n"}});
  fs::create_directories(fs::path(root_.path()) / "bus/pci/devices/0000:04:00.0");
  EXPECT_EQ(read("0000:03:00.0"), "none");
  EXPECT_EQ(read("0000:04:00.0"), "none");  // no hwmon folder
  EXPECT_EQ(read("0000:05:00.0"), "none");  // no such card
}

TEST_F(Hwmon, UppercaseAddressFindsTheLowercaseFolder) {
  put("0000:0a:00.0", "hwmon0", {{"temp1_input", "50000\n"}});
  EXPECT_EQ(read("0000:0A:00.0"), "50 - -");
}

TEST_F(Hwmon, OnlyAWellFormedAddressBecomesAPath) {
  // Each address has a readable folder at the path it would build, so only the check stops it.
  const std::string addresses[] = {
      "../x",         "../../etc",     "",
      "0000:0a:00",   "00000:0a:00.0", "0000:0g:00.0",
      "0000:0a:00.0 ", "0000-0a-00.0", "0000:0a:00.0/../0000:0a:00.0",
      "0000:0a:0.00"};
  for (const std::string& pci : addresses) put(pci, "hwmon0", {{"temp1_input", "50000\n"}});
  for (const std::string& pci : addresses) EXPECT_EQ(read(pci), "none") << '"' << pci << '"';
  put("0000:0a:00.0", "hwmon0", {{"temp1_input", "51000\n"}});
  EXPECT_EQ(read("0000:0a:00.0"), "51 - -");  // the tree itself is readable
}

TEST_F(Hwmon, FirstNumberedFolderWithReadingsIsRead) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Files>> folders;
    const char* expected;
  };
  const Case cases[] = {
      // Both orders of creation, as a directory lists its entries in either on some file systems.
      {"numeric order, not the names' order",
       {{"hwmon10", {{"temp1_input", "10000\n"}}}, {"hwmon2", {{"temp1_input", "2000\n"}}},
        {"hwmon31", {{"temp1_input", "31000\n"}}}, {"hwmon4", {{"temp1_input", "4000\n"}}}},
       "2 - -"},
      {"numeric order, created the other way round",
       {{"hwmon4", {{"temp1_input", "4000\n"}}}, {"hwmon31", {{"temp1_input", "31000\n"}}},
        {"hwmon2", {{"temp1_input", "2000\n"}}}, {"hwmon10", {{"temp1_input", "10000\n"}}}},
       "2 - -"},
      {"a folder without readings is passed over",
       {{"hwmon0", {{"name", "amdgpu\n"}}}, {"hwmon1", {{"temp1_input", "1000\n"}}}}, "1 - -"},
      {"names that are no hwmonN are passed over",
       {{"hwmon", {{"temp1_input", "7000\n"}}}, {"hwmon1a", {{"temp1_input", "8000\n"}}},
        {"hwmon3", {{"temp1_input", "3000\n"}}}},
       "3 - -"},
      {"the first folder's readings only, even where a later one has more",
       {{"hwmon0", {{"power1_input", "20000000\n"}}}, {"hwmon1", {{"temp1_input", "40000\n"}}}},
       "- 20000 -"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string pci = card_address(n++);
    for (const auto& [folder, files] : c.folders) put(pci, folder, files);
    EXPECT_EQ(read(pci), c.expected) << c.what;
  }
}

TEST_F(Hwmon, EnergyCounterGivesPowerBetweenReads) {
  struct Step {
    int at_s;
    const char* microjoules;
    const char* expected;
  };
  const Step steps[] = {
      {0, "1000000\n", "50 - -"},             // the first sample: no power yet
      {10, "1501000000\n", "50 150000 -"},    // 1500 J over 10 s
      {20, "2001000000\n", "50 50000 -"},
      {20, "2101000000\n", "50 - -"},         // no time passed: the sample of 20 s stays
      {30, "2101000000\n", "50 10000 -"},     // measured from the sample of 20 s
      {40, "400\n", "50 - -"},                // went backwards: starts over
      {45, "400000400\n", "50 80000 -"},
      {50, "garbage\n", "50 - -"},
      {60, "500000000\n", "50 - -"},          // after a gap: starts over
      {70, "600000000\n", "50 10000 -"},
      {71, "99999999999999\n", "50 - -"},     // an absurd jump
  };
  put("0000:03:00.0", "hwmon0", {{"temp1_input", "50000\n"}});
  const fs::path counter = folder("0000:03:00.0") / "energy1_input";
  for (const Step& s : steps) {
    ASSERT_TRUE(test::write_file(counter.string(), s.microjoules));
    EXPECT_EQ(read("0000:03:00.0", kStart + std::chrono::seconds(s.at_s)), s.expected)
        << "at " << s.at_s << " s";
  }
}

TEST_F(Hwmon, EachCardKeepsItsOwnEnergySample) {
  auto counter = [&](const std::string& pci, const std::string& value) {
    put(pci, "hwmon0", {{"energy1_input", value}});
  };
  counter("0000:03:00.0", "1000000000\n");
  counter("0000:04:00.0", "5000000000\n");
  EXPECT_EQ(read("0000:03:00.0", kStart), "- - -");
  EXPECT_EQ(read("0000:04:00.0", kStart), "- - -");
  counter("0000:03:00.0", "2000000000\n");
  counter("0000:04:00.0", "5500000000\n");
  EXPECT_EQ(read("0000:03:00.0", kStart + std::chrono::seconds(10)), "- 100000 -");
  EXPECT_EQ(read("0000:04:00.0", kStart + std::chrono::seconds(5)), "- 100000 -");
  // The same card in another letter case is the same card.
  counter("0000:0a:00.0", "1000000000\n");
  EXPECT_EQ(read("0000:0a:00.0", kStart), "- - -");
  counter("0000:0a:00.0", "1200000000\n");
  EXPECT_EQ(read("0000:0A:00.0", kStart + std::chrono::seconds(1)), "- 200000 -");
}

}  // namespace
}  // namespace tavo
