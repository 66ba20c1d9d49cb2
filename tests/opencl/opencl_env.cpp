#include "tests/opencl/opencl_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "tests/support/temp_dir.h"

namespace tavo::test {

namespace {

std::string build_folder(const char* name) {
  return std::string(TAVO_BUILD_DIR) + "/tests/opencl/" + name;
}

class OpenClEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The loader reads its vendors folder at the first OpenCL call and keeps what it found.
    vendors_ = std::make_unique<TempDir>();
    ASSERT_FALSE(vendors_->path().empty());
#if !defined(TAVO_OPENCL_NO_DRIVER)
    const char* const kPoclIcd = "/etc/OpenCL/vendors/pocl.icd";
    std::error_code error;
    std::filesystem::copy_file(kPoclIcd, vendors_->file("pocl.icd"), error);
    ASSERT_FALSE(error) << "PoCL is not installed (" << kPoclIcd << ": " << error.message()
                        << "): install pocl-opencl-icd";
#endif
    setenv("OCL_ICD_VENDORS", vendors_->path().c_str(), 1);
#if defined(TAVO_OPENCL_NO_DRIVER) || defined(TAVO_OPENCL_GPU_ONLY)
    unsetenv("TAVO_OPENCL_ALLOW_CPU");
#else
    setenv("TAVO_OPENCL_ALLOW_CPU", "1", 1);
#endif
    std::error_code made;
    std::filesystem::create_directories(TAVO_POCL_CACHE_DIR, made);
    setenv("POCL_CACHE_DIR", TAVO_POCL_CACHE_DIR, 1);
    setenv("CACHE_DIRECTORY", opencl_program_cache().c_str(), 1);
  }
  void TearDown() override { vendors_.reset(); }

 private:
  std::unique_ptr<TempDir> vendors_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new OpenClEnvironment);

}  // namespace

std::string opencl_program_cache() { return build_folder("program-cache"); }

}  // namespace tavo::test

#if defined(__SANITIZE_ADDRESS__)
#define TAVO_OPENCL_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVO_OPENCL_TEST_LSAN 1
#endif
#endif

#if defined(TAVO_OPENCL_TEST_LSAN)
// PoCL's compiler (LLVM) leaves its allocations to the end of the process, which LeakSanitizer
// reports at exit. Only allocations made from inside those two libraries are passed over; a leak
// of our own code, the callbacks' references included, is still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpocl.so\n"
         "leak:libLLVM\n";
}
#endif
