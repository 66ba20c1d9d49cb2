// The stats file where it cannot be written: a folder that does not exist, a folder the miner may
// not write in, and a disk that fills up after the first good document. Mining and the console
// reports go on; each run says once, under the tag "stats", that its file is not written and why,
// and once more when it is written again (the folder made, the disk freed). Nothing is created
// where it should not be, and the last good document is never replaced by a cut-off one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/fault_support.h"
#include "tests/e2e/pool_process.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::PoolProcess;
using test::ProcessResult;

using test::kTuneTimeout;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The messages of the miner's "stats" lines, time stamps and tag dropped.
std::vector<std::string> stats_lines(const std::string& out) {
  const std::string tag = "] stats ";
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::size_t at = out.find(tag, start);
    if (at != std::string::npos && at < end) {
      lines.push_back(out.substr(at + tag.size(), end - at - tag.size()));
    }
    start = end + 1;
  }
  return lines;
}

std::string failure(const std::string& call, const std::string& path, int error) {
  return "cannot " + call + " " + path + ".tmp: " + std::strerror(error) + " — " + path +
         " is left as it was";
}

std::string recovery(const std::string& path) { return path + " is written again"; }

// The errno that creating `path` for writing meets here, as the miner's own attempt would.
int create_error(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

TEST(StatsFile, AnUnwritablePathIsToldOnceKeepsItsDocumentAndIsToldAgainWhenItWorks) {
  PoolProcess pool({"--job-interval", "0"});
  ASSERT_TRUE(pool.ok());
  test::TempDir dir;
  const std::string missing = dir.file("no/such/folder/stats.json");
  std::string read_only;
  if (::geteuid() != 0) {
    ASSERT_EQ(::mkdir(dir.file("ro").c_str(), 0555), 0);
    read_only = dir.file("ro/stats.json");
  } else {
    // Permissions do not stop root; procfs refuses new files to everyone.
    read_only = "/proc/tavo-stats.json";
  }
  const int read_only_error = create_error(read_only + ".tmp");
  ASSERT_NE(read_only_error, 0) << read_only << " can be written here";
  ASSERT_EQ(::mkdir(dir.file("full").c_str(), 0755), 0);
  const std::string full = dir.file("full/stats.json");

  const std::string pool_at = test::loopback(pool.port());
  ChildProcess no_folder, no_write, disk_full;
  ASSERT_TRUE(no_folder.start(test::fault_miner({"-o", pool_at, "-u", "vx1qa", "--stats-file", missing})));
  ASSERT_TRUE(no_write.start(test::fault_miner({"-o", pool_at, "-u", "vx1qb", "--stats-file", read_only})));
  // The file-size limit set below must fail the write, not end the process: SIGXFSZ is ignored
  // in the child, as an ignored signal stays ignored through exec.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  const bool started = disk_full.start(test::fault_miner({"-o", pool_at, "-u", "vx1qc", "--stats-file", full}));
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_TRUE(started);

  const std::regex whole(
      R"(\{"hashrate_hs":\d+,"gpus":\[\d+\],"accepted":\d+,"rejected":\d+,"uptime_s":\d+,)"
      R"("version":"1\.1\.0","algo":"dovhash"\}\n)");
  ASSERT_TRUE(disk_full.wait_for("] speed ", kTuneTimeout)) << disk_full.out();
  ASSERT_TRUE(test::eventually([&] { return std::regex_match(test::read_file(full), whole); }, 5s));
  // The disk is full from now on: no byte more may be written to a file. Only the soft limit
  // drops, so that it may be raised again without privileges.
  rlimit roomy{};
  ASSERT_EQ(::prlimit(disk_full.pid(), RLIMIT_FSIZE, nullptr, &roomy), 0);
  const rlimit none{0, roomy.rlim_max};
  ASSERT_EQ(::prlimit(disk_full.pid(), RLIMIT_FSIZE, &none, nullptr), 0);
  const std::string last_good = test::read_file(full);
  const std::size_t reports = test::count_of(disk_full.out(), "] speed ");
  // Two reports after the one that follows the limit: at least two writes have failed.
  ASSERT_TRUE(test::wait_for_count(disk_full, "] speed ", reports + 3, 60s)) << disk_full.out();
  EXPECT_EQ(test::read_file(full), last_good);
  EXPECT_FALSE(exists(full + ".tmp"));
  EXPECT_EQ(stats_lines(disk_full.out()), std::vector<std::string>{failure("write", full, EFBIG)});

  // The disk has room again.
  ASSERT_EQ(::prlimit(disk_full.pid(), RLIMIT_FSIZE, &roomy, nullptr), 0);
  EXPECT_TRUE(disk_full.wait_for("] stats " + recovery(full), 30s)) << disk_full.out();
  EXPECT_TRUE(test::eventually(
      [&] {
        const std::string now = test::read_file(full);
        return now != last_good && std::regex_match(now, whole);
      },
      5s));

  for (ChildProcess* c : {&no_folder, &no_write}) {
    ASSERT_TRUE(test::wait_for_count(*c, "] speed ", 3, kTuneTimeout)) << c->out();
  }
  EXPECT_FALSE(exists(dir.file("no")));
  EXPECT_FALSE(exists(read_only));
  EXPECT_FALSE(exists(read_only + ".tmp"));
  EXPECT_EQ(stats_lines(no_folder.out()),
            std::vector<std::string>{failure("create", missing, ENOENT)});

  // The folder appears: a path that never worked now does.
  std::filesystem::create_directories(dir.file("no/such/folder"));
  EXPECT_TRUE(no_folder.wait_for("] stats " + recovery(missing), 30s)) << no_folder.out();
  EXPECT_TRUE(
      test::eventually([&] { return std::regex_match(test::read_file(missing), whole); }, 5s));
  EXPECT_FALSE(exists(missing + ".tmp"));

  // Another report each, to show that a working file stays quiet.
  for (ChildProcess* c : {&no_folder, &no_write, &disk_full}) {
    const std::size_t now = test::count_of(c->out(), "] speed ");
    ASSERT_TRUE(test::wait_for_count(*c, "] speed ", now + 2, 60s)) << c->out();
  }

  const struct {
    ChildProcess* child;
    std::vector<std::string> lines;
  } runs[] = {
      {&no_folder, {failure("create", missing, ENOENT), recovery(missing)}},
      {&no_write, {failure("create", read_only, read_only_error)}},
      {&disk_full, {failure("write", full, EFBIG), recovery(full)}},
  };
  for (const auto& run : runs) {
    run.child->signal(SIGTERM);
    const ProcessResult r = run.child->wait(30s);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.term_signal;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(stats_lines(r.out), run.lines) << r.out;
    EXPECT_EQ(r.out.find("] error "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("auto-tuned: profile "), std::string::npos);
  }
}

}  // namespace
}  // namespace tavo
