// A program that does not build on an OpenCL device: that device stops with one "stopped: " line
// naming it and the build log's first error line, and the CUDA card beside it mines on. The
// source is this program's own: defined here, opencl_kernel_source() takes the place of the
// embedded kernels at link time (the static library's definition is then never pulled in).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gpu/kernels/opencl_source.h"
#include "gpu/opencl/cl_devices.h"
#include "miner/miner.h"
#include "tests/miner/miner_fixture.h"

namespace tavo {

std::string_view opencl_kernel_source() {
  return "__kernel void search_1(__global uint* res) { res[0] = not_declared_anywhere; }\n";
}

namespace {

using test::RecordingPool;
using test::StatusLog;
using test::quick_tune;
using test::wait_until;

TEST(OpenClBrokenBuild, TheDeviceStopsNamingTheErrorAndTheCudaCardMinesOn) {
  ASSERT_EQ(opencl::census().gpus.size(), 1u) << opencl::census().problem;
  const std::string device = opencl::census().gpus[0].name;
  RecordingPool pool;
  StatusLog log;
  const Job job = test::make_job(1, 1, 1, test::target_with_top_byte(0x00));
  Miner miner(&pool, {0, 1});   // the CUDA stand-in's card, then PoCL's device
  miner.set_on_status(log.callback());
  miner.set_tune(quick_tune(1u << 0));
  miner.start();
  miner.set_job(job);
  ASSERT_TRUE(wait_until([&] { return miner.worker(1).failed.load(); }));
  ASSERT_TRUE(wait_until([&] { return pool.count() >= 63; }));
  miner.stop();

  const std::vector<std::string> lines = log.of(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string stopped = "stopped: " + device + ": the OpenCL program did not build: ";
  EXPECT_EQ(lines[0].rfind(stopped, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("error"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("not_declared_anywhere"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
  EXPECT_TRUE(miner.any_mining());
  EXPECT_FALSE(miner.worker(0).failed.load());
  test::expect_valid_shares(pool.shares(), {{job.job_id, job}});
}

}  // namespace
}  // namespace tavo
