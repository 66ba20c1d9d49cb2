// The stats file where it cannot be written: a folder that does not exist, a folder the miner may
// not write in, and a disk that fills up after the first good document. Mining and the console
// reports go on without a word about the file, nothing is created where it should not be, and the
// last good document is never replaced by a cut-off one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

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

TEST(StatsFile, MissingReadOnlyOrFullFolderLeavesMiningAndTheLastDocumentAlone) {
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
  // The disk is full from now on: no byte more may be written to a file.
  const rlimit none{0, 0};
  ASSERT_EQ(::prlimit(disk_full.pid(), RLIMIT_FSIZE, &none, nullptr), 0);
  const std::string last_good = test::read_file(full);
  const std::size_t reports = test::count_of(disk_full.out(), "] speed ");
  ASSERT_TRUE(test::wait_for_count(disk_full, "] speed ", reports + 2, 60s)) << disk_full.out();
  EXPECT_EQ(test::read_file(full), last_good);
  EXPECT_FALSE(exists(full + ".tmp"));

  for (ChildProcess* c : {&no_folder, &no_write}) {
    ASSERT_TRUE(test::wait_for_count(*c, "] speed ", 2, kTuneTimeout)) << c->out();
  }
  EXPECT_FALSE(exists(dir.file("no")));
  EXPECT_FALSE(exists(read_only));
  EXPECT_FALSE(exists(read_only + ".tmp"));

  for (ChildProcess* c : {&no_folder, &no_write, &disk_full}) {
    c->signal(SIGTERM);
    const ProcessResult r = c->wait(30s);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.term_signal;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("stats"), std::string::npos) << "the file is never mentioned";
    EXPECT_NE(r.out.find("auto-tuned: profile "), std::string::npos);
  }
}

}  // namespace
}  // namespace tavo
