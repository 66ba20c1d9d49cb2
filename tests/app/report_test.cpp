#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/report.h"
#include "tests/support/temp_dir.h"

namespace tavo {
namespace {

std::string strip_stamps(const std::string& out) {
  std::string result;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    result += out.substr(start + 11, end - start - 11) + "\n";  // drop "[hh:mm:ss] "
    start = end + 1;
  }
  return result;
}

std::string report_text(const ReportFigures& figures, const ReadingsSource& readings) {
  const Palette plain = Palette::make(false);
  Console console(plain.grey, plain.reset);
  testing::internal::CaptureStdout();
  print_report(console, plain, figures, readings);
  return strip_stamps(testing::internal::GetCapturedStdout());
}

ReportFigures two_gpus() {
  ReportFigures f;
  f.devices = {0, 1};
  f.mining = {true, true};
  f.rate10 = {12.5e6, 999.96};
  f.rate60 = {12.0e6, 900};
  f.all10 = 12.501e6;
  f.all60 = 12.0009e6;
  f.all900 = 0;
  f.accepted = 7;
  f.rejected = 1;
  return f;
}

TEST(Report, GpuLinesCarryTheReadingsAndTheSummaryRoundsThePowerTotal) {
  const auto readings = [](int device) {
    GpuReadings r;
    r.celsius = 61 + device;
    r.milliwatts = device == 0 ? 150600 : 200700;
    r.fan_percent = 45;
    return r;
  };
  EXPECT_EQ(report_text(two_gpus(), readings),
            "gpu0  12.50 MH/s  61°C  150 W  fan 45%\n"
            "gpu1  1000.0 H/s  62°C  200 W  fan 45%\n"
            "speed 10s/60s/15m  12.50 MH/s / 12.00 MH/s / 0.0 H/s   shares 7/1   351 W\n");
}

TEST(Report, MissingReadingsLeaveTheirPiecesOutAndStoppedGpusGetNoLine) {
  ReportFigures f = two_gpus();
  f.mining = {false, true};
  const auto partial = [](int) {
    GpuReadings r;
    r.celsius = 70;  // a handle, but power and fan fail
    return r;
  };
  EXPECT_EQ(report_text(f, partial),
            "gpu1  1000.0 H/s  70°C\n"
            "speed 10s/60s/15m  12.50 MH/s / 12.00 MH/s / 0.0 H/s   shares 7/1\n");
  EXPECT_EQ(report_text(f, nullptr),
            "gpu1  1000.0 H/s\n"
            "speed 10s/60s/15m  12.50 MH/s / 12.00 MH/s / 0.0 H/s   shares 7/1\n");
}

TEST(StatsFile, DocumentHasTheFixedKeyOrderAndTruncatedRates) {
  ReportFigures f;
  f.devices = {0};
  f.mining = {true};
  f.rate10 = {0};
  f.rate60 = {250.9};
  f.all60 = 250.9;
  f.accepted = 3;
  EXPECT_EQ(stats_document(f, 600),
            "{\"hashrate_hs\":250,\"gpus\":[250],\"accepted\":3,\"rejected\":0,\"uptime_s\":600,"
            "\"version\":\"1.1.0\",\"algo\":\"dovhash\"}\n");
  ReportFigures g = two_gpus();
  g.mining = {true, false};  // a stopped worker keeps its entry
  EXPECT_EQ(stats_document(g, 12),
            "{\"hashrate_hs\":12000900,\"gpus\":[12000000,900],\"accepted\":7,\"rejected\":1,"
            "\"uptime_s\":12,\"version\":\"1.1.0\",\"algo\":\"dovhash\"}\n");
}

TEST(StatsFile, ReplacedAtomically) {
  test::TempDir dir;
  const std::string path = dir.file("stats.json");
  const std::string a(3000, 'a');
  const std::string b(5000, 'b');
  ASSERT_TRUE(write_stats_file(path, a + "\n").ok());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = test::read_file(path);
      if (seen != a + "\n" && seen != b + "\n") torn.fetch_add(1);
    }
  });
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    if (!write_stats_file(path, (i % 2 ? a : b) + "\n").ok()) ++failed;
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(test::read_file(path), a + "\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Each call of the write that can fail, made to fail: the result names the call, its file and
// the system's reason; the file keeps what it had and no temporary file stays behind.
TEST(StatsFile, AFailedWriteNamesItsCallAndLeavesTheFileAsItWas) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  struct Case {
    const char* name;
    // Makes the fault inside `dir` and returns the stats path; may write a good document first.
    std::function<std::string(const test::TempDir& dir)> arrange;
    std::string document;
    StatsFault fault;
    std::function<std::string(const std::string& path)> text;
  };
  const auto to_full_disk = [](const test::TempDir& dir) {
    // The temporary file is a link to /dev/full: every write fails as on a full disk.
    const std::string path = dir.file("stats.json");
    EXPECT_TRUE(write_stats_file(path, "good\n").ok());
    std::filesystem::create_symlink("/dev/full", path + ".tmp");
    return path;
  };
  const auto no_space = [](const std::string& path) {
    return "cannot write " + path + ".tmp: No space left on device";
  };
  const Case cases[] = {
      {"no folder", [](const test::TempDir& dir) { return dir.file("missing/stats.json"); }, "x\n",
       StatsFault::kCreate,
       [](const std::string& path) {
         return "cannot create " + path + ".tmp: No such file or directory";
       }},
      // Larger than the stream's buffer, so the write call itself fails.
      {"full disk, long document", to_full_disk, std::string(100000, 'x'), StatsFault::kWrite,
       no_space},
      // Within the buffer: the bytes only meet the disk when the file is closed.
      {"full disk, short document", to_full_disk, "short\n", StatsFault::kWrite, no_space},
      {"a folder in the way",
       [](const test::TempDir& dir) {
         const std::string path = dir.file("stats.json");
         std::filesystem::create_directory(path);
         EXPECT_TRUE(test::write_file(path + "/kept", "kept\n"));
         return path;
       },
       "x\n", StatsFault::kRename,
       [](const std::string& path) {
         return "cannot rename " + path + ".tmp to " + path + ": Is a directory";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = c.arrange(dir);
    const std::string folder = std::filesystem::path(path).parent_path();
    const bool folder_existed = std::filesystem::exists(folder);
    const bool existed = std::filesystem::exists(path);
    const std::string before = std::filesystem::is_regular_file(path) ? test::read_file(path) : "";

    const StatsWrite result = write_stats_file(path, c.document);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.fault(), c.fault);
    EXPECT_EQ(result.text(), c.text(path));
    EXPECT_EQ(std::filesystem::exists(folder), folder_existed);
    EXPECT_EQ(std::filesystem::exists(path), existed);
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(test::read_file(path), before);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp")));
  }
}

// A run's writes with the stats folder present (+) or absent (-) at each one, and the console
// lines they must give: F for the failure line, R for the recovery line.
TEST(StatsFile, OneLineWhenWritingStartsToFailAndOneWhenItWorksAgain) {
  const struct {
    const char* folder_at_each_write;
    const char* lines;
  } cases[] = {
      {"+++", ""},
      {"---++", "FR"},
      {"+---+-+", "FRFR"},
  };
  const Palette plain = Palette::make(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder_at_each_write);
    test::TempDir dir;
    const std::string folder = dir.file("stats");
    const std::string path = folder + "/stats.json";
    const std::string failure_line = "stats cannot create " + path +
                                     ".tmp: No such file or directory — " + path +
                                     " is left as it was\n";
    const std::string recovery_line = "stats " + path + " is written again\n";
    Console console(plain.grey, plain.reset);
    StatsFile file(path, console, plain);

    testing::internal::CaptureStdout();
    int write = 0;
    for (const char* step = c.folder_at_each_write; *step != '\0'; ++step) {
      if (*step == '+') {
        std::filesystem::create_directory(folder);
      } else {
        std::filesystem::remove_all(folder);
      }
      file.write("document " + std::to_string(++write) + "\n");
      if (*step == '+') {
        EXPECT_EQ(test::read_file(path), "document " + std::to_string(write) + "\n");
      }
    }
    const std::string out = strip_stamps(testing::internal::GetCapturedStdout());

    std::string expected;
    for (const char* line = c.lines; *line != '\0'; ++line) {
      expected += *line == 'F' ? failure_line : recovery_line;
    }
    EXPECT_EQ(out, expected);
  }
}

TEST(StatsFile, ItsLinesAreYellowUnderTheirOwnTag) {
  const Palette colours = Palette::make(true);
  test::TempDir dir;
  Console console(colours.grey, colours.reset);
  StatsFile file(dir.file("missing/stats.json"), console, colours);
  testing::internal::CaptureStdout();
  file.write("x\n");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(colours.yellow + "stats" + colours.reset + " cannot create "),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace tavo
