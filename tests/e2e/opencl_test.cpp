// The real binary with OpenCL: mining on PoCL's CPU device alone (admitted by the test-only
// entry, the CUDA stand-in showing no card), every share re-checked by the test pool, and a second
// start that loads the built program from the cache; where OpenCL is missing or broken, the
// CUDA cards mining as before with nothing on standard error; and without a CUDA card, a run
// whose one GPU cannot build its program ending before it starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/pool_process.h"
#include "tests/support/process.h"
#include "tests/support/sanitized.h"
#include "tests/support/temp_dir.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::PoolProcess;
using test::ProcessLaunch;
using test::ProcessResult;

constexpr const char* kUser = "vx1qd0a5jmvvfs5wyrt8nqg6tq4gz8lfq7lf3rx3kp";
constexpr const char* kPoclIcd = "/etc/OpenCL/vendors/pocl.icd";

ProcessLaunch miner(const PoolProcess& pool) {
  ProcessLaunch launch;
  launch.argv = {TAVO_BINARY, "-o", "127.0.0.1:" + std::to_string(pool.port()), "-u",
                 std::string(kUser) + ".ocl"};
  launch.set_env = {{"NO_COLOR", "1"}, {"LD_LIBRARY_PATH", TAVO_BUILD_DIR "/nvml/standard"}};
  return launch;
}

// A vendors folder that registers PoCL alone, whatever else the machine has installed.
std::string pocl_vendors(const test::TempDir& dir) {
  const std::string folder = dir.file("vendors");
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(kPoclIcd, folder + "/pocl.icd");
  return folder;
}

// Every share the pool judged was valid, and at least one was accepted.
void expect_sound_shares(const PoolProcess& pool) {
  int accepted = 0;
  for (const JsonValue& submit : pool.events("submit")) {
    if (const JsonValue* valid = submit.find("valid"); valid != nullptr) {
      EXPECT_TRUE(valid->kind == JsonKind::Bool && valid->boolean)
          << "nonce " << get_string(submit, "nonce", "?");
    }
    if (get_string(submit, "verdict", "") == "accepted") ++accepted;
  }
  EXPECT_GT(accepted, 0);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(OpenClEndToEnd, MinesOnPoclAloneAndTheSecondStartTakesTheProgramFromTheCache) {
  if (!std::filesystem::exists(kPoclIcd)) GTEST_SKIP() << "PoCL is not installed";
  test::TempDir dir;
  const std::string cache = dir.file("cache");
  // PoCL hashes at a few MH/s, a fraction of that on a busy machine: shares 64 times easier than
  // the pool's default come every second or so even then.
  PoolProcess pool({"--nbits", "easy", "--job-interval", "0", "--difficulty", "1/16384"});
  ASSERT_TRUE(pool.ok());
  ProcessLaunch launch = miner(pool);
  launch.set_env.insert(launch.set_env.end(),
                        {{"TAVO_CPU_DEVICES", "0"},
                         {"OCL_ICD_VENDORS", pocl_vendors(dir)},
                         {"TAVO_OPENCL_ALLOW_CPU", "1"},
                         {"XDG_CACHE_HOME", cache},
                         // PoCL's own cache of compiled kernels is the OpenCL tests' one: a
                         // cold one costs a minute of compiling, which this test is not about.
                         {"POCL_CACHE_DIR", TAVO_POCL_CACHE_DIR}});
  launch.unset_env = {"CACHE_DIRECTORY"};
  // Under AddressSanitizer the binary's exit is not checked for leaks here: PoCL's compiler keeps
  // its memory to the end of the process, and with PoCL's threads still running at the exit
  // LeakSanitizer's tracer has crashed ("Tracer caught signal 11"). Every other end-to-end test
  // checks the binary's leaks, and the OpenCL test programs check the OpenCL code's own.
  if (test::kSanitizedBuild) {
    const char* options = std::getenv("ASAN_OPTIONS");
    launch.set_env.emplace_back("ASAN_OPTIONS",
                                std::string(options != nullptr ? options : "") + ":detect_leaks=0");
  }

  double tuned_after[2] = {0, 0};
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    ChildProcess child;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.start(launch));
    ASSERT_TRUE(child.wait_for("] gpu0  auto-tuned: profile ", 300s)) << child.out();
    tuned_after[start] = seconds_since(began);
    EXPECT_TRUE(child.wait_for("share accepted", 120s)) << child.out();
    child.signal(SIGTERM);
    const ProcessResult r = child.wait(20s);
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.err, "");
    // Built once, kept in the cache folder the environment names.
    std::size_t programs = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
      programs += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(programs, 1u);
  }
  std::printf("start-up to the tuned line on PoCL: %.1f s building the program, %.1f s loading it "
              "from the cache\n",
              tuned_after[0], tuned_after[1]);
  expect_sound_shares(pool);
}

// Where OpenCL cannot serve (no loader, no driver registered, a loader whose every call fails),
// the CUDA card mines as it always did, and standard error stays empty.
TEST(OpenClEndToEnd, WithoutAWorkingOpenClTheCudaCardMinesAndNothingGoesToStandardError) {
  test::TempDir dir;
  const std::string not_a_library = dir.file("no-loader/libOpenCL.so.1");
  std::filesystem::create_directories(dir.file("no-loader"));
  test::write_file(not_a_library, "not a shared library\n");
  std::filesystem::create_directories(dir.file("empty-vendors"));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
  } const cases[] = {
      {"no loader",
       {{"LD_LIBRARY_PATH", TAVO_BUILD_DIR "/nvml/standard:" + dir.file("no-loader")}}},
      {"no driver registered", {{"OCL_ICD_VENDORS", dir.file("empty-vendors")}}},
      {"every call failing",
       {{"LD_LIBRARY_PATH", TAVO_BUILD_DIR "/nvml/standard:" TAVO_FAILING_OPENCL_DIR}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolProcess pool({"--nbits", "easy", "--job-interval", "0"});
    ASSERT_TRUE(pool.ok());
    ProcessLaunch launch = miner(pool);
    // Only the plain profiles tune, so that the start takes seconds (the whole tune is the
    // first end-to-end test's business).
    launch.set_env.emplace_back("TAVO_CPU_FAULTS", "wrong=il");
    for (const auto& entry : c.env) {
      std::erase_if(launch.set_env, [&](const auto& e) { return e.first == entry.first; });
      launch.set_env.push_back(entry);
    }
    ChildProcess child;
    ASSERT_TRUE(child.start(launch));
    EXPECT_TRUE(child.wait_for("] gpu0  auto-tuned: profile ", 150s)) << child.out();
    EXPECT_TRUE(child.wait_for("share accepted", 60s)) << child.out();
    child.signal(SIGTERM);
    const ProcessResult r = child.wait(20s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // The start-up summary says once why OpenCL serves no card.
    EXPECT_EQ(test::count_of(r.out, "] gpu   OpenCL: "), 1u) << r.out;
    expect_sound_shares(pool);
  }
}

// With no CUDA card, a GPU whose program builds nowhere leaves nothing to mine on: the run ends
// before its summary with status 1, CUDA's line and OpenCL's, which names the build's first error.
TEST(OpenClEndToEnd, WhenNoProgramBuildsAndThereIsNoCudaCardTheRunEndsWithBothLines) {
  test::TempDir dir;
  ProcessLaunch launch;
  launch.argv = {TAVO_BINARY, "-o", "127.0.0.1:9", "-u", kUser};
  launch.set_env = {{"NO_COLOR", "1"},
                    {"LD_LIBRARY_PATH", TAVO_FAILING_OPENCL_DIR},
                    {"FAILING_OPENCL", "build"},
                    {"TAVO_CPU_DEVICES", "0"},
                    {"XDG_CACHE_HOME", dir.file("cache")}};
  launch.unset_env = {"CACHE_DIRECTORY"};
  const ProcessResult r = test::run_process(launch, 30s);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\n error no NVIDIA card found (cudaErrorNoDevice)\n"
                       " error OpenCL: no OpenCL GPU can mine: the program failed on every one "
                       "(Unbuildable Radeon: the OpenCL program did not build: input.cl:12:3: "
                       "error: use of undeclared identifier 'rotate')\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("] pool"), std::string::npos);   // no start-up summary
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tavo
