// Building the program and its binary cache, on PoCL with a small kernel of the test's own: a
// failed build names the device and the first error line; the first build writes the cache and
// the next loads from it; every kind of bad cache file, a changed key and an unwritable folder
// end in a working program built from source.
#include "gpu/opencl/cl_program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using tavo::DeviceFault;
using tavo::opencl::ClApi;
using tavo::opencl::ClDevice;
using tavo::opencl::ProgramBuild;
using tavo::test::read_file;
using tavo::test::TempDir;
using tavo::test::write_file;

constexpr char kTwice[] =
    "__kernel void twice(__global uint* v) { v[get_global_id(0)] *= 2u; }\n";
constexpr char kThrice[] =
    "__kernel void twice(__global uint* v) { v[get_global_id(0)] *= 3u; }\n";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tavo::opencl::opencl_library().loaded());
    const ClDevice* device = tavo::opencl::census_device(0);
    ASSERT_NE(device, nullptr) << tavo::opencl::census().problem;
    device_ = *device;
    cl_int err = CL_SUCCESS;
    context_ = cl().clCreateContext(nullptr, 1, &device_.device, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
  }
  void TearDown() override {
    if (context_ != nullptr) cl().clReleaseContext(context_);
  }

  static const ClApi& cl() { return tavo::opencl::opencl_library().api; }

  ProgramBuild build(std::string_view source, const std::string& folder) {
    return tavo::opencl::internal::build_program(cl(), context_, device_, source, folder);
  }

  // Runs `twice` of a built program on 256 values 0..255 and returns what it left; empty when a
  // call failed. The program is released.
  std::vector<cl_uint> run(ProgramBuild built) {
    std::vector<cl_uint> values(256);
    for (cl_uint i = 0; i < values.size(); ++i) values[i] = i;
    const std::size_t bytes = values.size() * sizeof(cl_uint);
    cl_int err = CL_SUCCESS;
    cl_command_queue queue = cl().clCreateCommandQueue(context_, device_.device, 0, &err);
    cl_kernel kernel = cl().clCreateKernel(built.program, "twice", &err);
    cl_mem buffer = cl().clCreateBuffer(context_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, bytes,
                                        values.data(), &err);
    const std::size_t global = values.size();
    bool ok = queue != nullptr && kernel != nullptr && buffer != nullptr &&
              cl().clSetKernelArg(kernel, 0, sizeof buffer, &buffer) == CL_SUCCESS &&
              cl().clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0,
                                          nullptr, nullptr) == CL_SUCCESS &&
              cl().clEnqueueReadBuffer(queue, buffer, CL_TRUE, 0, bytes, values.data(), 0,
                                       nullptr, nullptr) == CL_SUCCESS;
    if (buffer != nullptr) cl().clReleaseMemObject(buffer);
    if (kernel != nullptr) cl().clReleaseKernel(kernel);
    if (queue != nullptr) cl().clReleaseCommandQueue(queue);
    if (built.program != nullptr) cl().clReleaseProgram(built.program);
    return ok ? values : std::vector<cl_uint>();
  }

  static std::vector<cl_uint> multiples(cl_uint factor) {
    std::vector<cl_uint> values(256);
    for (cl_uint i = 0; i < values.size(); ++i) values[i] = i * factor;
    return values;
  }

  // The folder's files: the cache files' paths, and whether anything else (a temporary file
  // left behind) is there.
  static std::vector<std::string> files(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      found.push_back(entry.path().string());
    }
    return found;
  }

  ClDevice device_;
  cl_context context_ = nullptr;
};

TEST_F(ProgramTest, AFailedBuildNamesTheDeviceAndTheFirstErrorLine) {
  TempDir folder;
  const ProgramBuild built = build(
      "__kernel void broken(__global uint* v) {\n"
      "  v[0] = first_undeclared_name;\n"
      "  v[1] = second_undeclared_name;\n"
      "}\n",
      folder.path());
  EXPECT_EQ(built.program, nullptr);
  EXPECT_EQ(built.result.fault, DeviceFault::kBuildFailed);
  const std::string head = device_.name + ": the OpenCL program did not build: ";
  ASSERT_EQ(built.result.text.rfind(head, 0), 0u) << built.result.text;
  const std::string line = built.result.text.substr(head.size());
  EXPECT_NE(line.find("error"), std::string::npos) << line;
  EXPECT_NE(line.find("first_undeclared_name"), std::string::npos) << line;
  EXPECT_EQ(line.find("second_undeclared_name"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_TRUE(files(folder.path()).empty());   // nothing is cached of a failed build
}

TEST_F(ProgramTest, TheFirstBuildFillsTheCacheAndTheNextLoadsFromIt) {
  TempDir folder;
  const std::string cache = folder.file("nested/cache");   // created on the first write
  ProgramBuild first = build(kTwice, cache);
  ASSERT_TRUE(first.result.ok()) << first.result.text;
  EXPECT_FALSE(first.from_cache);
  EXPECT_TRUE(first.cached);
  EXPECT_EQ(run(first), multiples(2));
  const std::vector<std::string> written = files(cache);
  ASSERT_EQ(written.size(), 1u);   // the cache file alone, no temporary file left
  EXPECT_EQ(std::filesystem::path(written[0]).filename().string().rfind("opencl-", 0), 0u);

  ProgramBuild second = build(kTwice, cache);
  ASSERT_TRUE(second.result.ok()) << second.result.text;
  EXPECT_TRUE(second.from_cache);
  EXPECT_FALSE(second.cached);
  EXPECT_EQ(run(second), multiples(2));

  // Another source is another key: it is built, not served the first one's binary.
  ProgramBuild other = build(kThrice, cache);
  ASSERT_TRUE(other.result.ok()) << other.result.text;
  EXPECT_FALSE(other.from_cache);
  EXPECT_EQ(run(other), multiples(3));
  EXPECT_EQ(files(cache).size(), 2u);
}

// Whatever is wrong with the cached file, the program is built from source, works, and the
// cache is written afresh, so that the build after it loads again.
TEST_F(ProgramTest, ABadCacheFileFallsBackToTheSource) {
  struct Case {
    const char* what;
    std::string (*damage)(const std::string& good, const std::string& other);
  } const cases[] = {
      {"a flipped byte in the binary",
       [](const std::string& good, const std::string&) {
         std::string bad = good;
         bad[bad.size() - 10] = static_cast<char>(bad[bad.size() - 10] ^ 0x40);
         return bad;
       }},
      {"cut in half", [](const std::string& good, const std::string&) {
         return good.substr(0, good.size() / 2);
       }},
      {"cut inside the header",
       [](const std::string& good, const std::string&) { return good.substr(0, 20); }},
      {"empty", [](const std::string&, const std::string&) { return std::string(); }},
      {"another key's file under this name",
       [](const std::string&, const std::string& other) { return other; }},
      {"a size field that disagrees",
       [](const std::string& good, const std::string&) {
         std::string bad = good;
         bad[8 + 32] = static_cast<char>(bad[8 + 32] + 1);
         return bad;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    ProgramBuild other = build(kThrice, folder.path());
    ASSERT_TRUE(other.cached);
    const std::string other_file = files(folder.path())[0];
    ProgramBuild good = build(kTwice, folder.path());
    ASSERT_TRUE(good.cached);
    std::string file;
    for (const std::string& path : files(folder.path())) {
      if (path != other_file) file = path;
    }
    ASSERT_FALSE(file.empty());
    run(std::move(other));
    run(std::move(good));
    ASSERT_TRUE(write_file(file, c.damage(read_file(file), read_file(other_file))));

    ProgramBuild rebuilt = build(kTwice, folder.path());
    ASSERT_TRUE(rebuilt.result.ok()) << rebuilt.result.text;
    EXPECT_FALSE(rebuilt.from_cache);
    EXPECT_TRUE(rebuilt.cached);
    EXPECT_EQ(run(std::move(rebuilt)), multiples(2));
    ProgramBuild again = build(kTwice, folder.path());
    EXPECT_TRUE(again.from_cache);
    run(std::move(again));
  }
}

// The driver's and the platform's version and the device's name are part of the key: a binary
// built under other ones is not loaded.
TEST_F(ProgramTest, ADifferentDriverDoesNotLoadTheBinary) {
  TempDir folder;
  run(build(kTwice, folder.path()));
  const ClDevice original = device_;
  for (std::string ClDevice::*field :
       {&ClDevice::driver_version, &ClDevice::platform_version, &ClDevice::device_name}) {
    device_ = original;
    device_.*field += " (updated)";
    ProgramBuild built = build(kTwice, folder.path());
    ASSERT_TRUE(built.result.ok()) << built.result.text;
    EXPECT_FALSE(built.from_cache);
    run(std::move(built));
  }
  device_ = original;
  ProgramBuild same = build(kTwice, folder.path());
  EXPECT_TRUE(same.from_cache);
  run(std::move(same));
}

TEST_F(ProgramTest, ACacheThatCannotBeWrittenIsNoError) {
  TempDir folder;
  ASSERT_TRUE(write_file(folder.file("plain-file"), "not a folder"));
  // Root may write anywhere, so the folder is made impossible rather than forbidden.
  for (const std::string& cache : {folder.file("plain-file/cache"), std::string()}) {
    SCOPED_TRACE(cache);
    ProgramBuild built = build(kTwice, cache);
    ASSERT_TRUE(built.result.ok()) << built.result.text;
    EXPECT_FALSE(built.from_cache);
    EXPECT_FALSE(built.cached);
    EXPECT_EQ(run(std::move(built)), multiples(2));
  }
}

// The folder: $CACHE_DIRECTORY (the first of several), else an absolute $XDG_CACHE_HOME, else
// $HOME/.cache; none at all without any of them.
TEST(ProgramCacheFolder, FollowsTheEnvironment) {
  struct Case {
    const char* cache_directory;
    const char* xdg_cache_home;
    const char* home;
    const char* folder;
  } const cases[] = {
      {"/var/cache/tavo", "/x", "/home/u", "/var/cache/tavo"},
      {"/var/cache/a:/var/cache/b", nullptr, nullptr, "/var/cache/a"},
      {nullptr, "/x/cache", "/home/u", "/x/cache/tavo-vornic-qrb"},
      {"", "relative/cache", "/home/u", "/home/u/.cache/tavo-vornic-qrb"},
      {nullptr, nullptr, "/home/u", "/home/u/.cache/tavo-vornic-qrb"},
      {nullptr, nullptr, nullptr, ""},
  };
  const char* names[] = {"CACHE_DIRECTORY", "XDG_CACHE_HOME", "HOME"};
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* value = std::getenv(names[i]);
    had[i] = value != nullptr;
    saved[i] = had[i] ? value : "";
  }
  for (const Case& c : cases) {
    const char* values[] = {c.cache_directory, c.xdg_cache_home, c.home};
    for (int i = 0; i < 3; ++i) {
      if (values[i] != nullptr) {
        setenv(names[i], values[i], 1);
      } else {
        unsetenv(names[i]);
      }
    }
    EXPECT_EQ(tavo::opencl::program_cache_folder(), c.folder) << c.folder;
  }
  for (int i = 0; i < 3; ++i) {
    if (had[i]) {
      setenv(names[i], saved[i].c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

}  // namespace
