#include "gpu/opencl/cl_program.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/kernels/opencl_source.h"

namespace tavo::opencl {

namespace {

using Sha256 = std::array<unsigned char, 32>;
using Bytes = std::vector<unsigned char>;

// A cache file: the magic, the key it was built for, the binary's size and digest, the binary.
// The magic changes whenever this layout does.
constexpr char kMagic[8] = {'T', 'A', 'V', 'O', 'C', 'L', 'B', '1'};
constexpr std::size_t kHeaderSize = sizeof kMagic + 32 + 8 + 32;
// No program of ours comes near this; a larger size field is a damaged file.
constexpr std::uint64_t kMaxBinary = std::uint64_t{256} << 20;
constexpr std::size_t kMaxLogLine = 300;

// SHA-256 over length-prefixed parts, so that no two different lists of parts hash alike.
// False only when OpenSSL fails.
bool sha256_of(std::initializer_list<std::string_view> parts, Sha256& out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return false;
  for (std::string_view part : parts) {
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(part.size() >> (8 * i));
    if (EVP_DigestUpdate(md.get(), length, sizeof length) != 1 ||
        EVP_DigestUpdate(md.get(), part.data(), part.size()) != 1) {
      return false;
    }
  }
  unsigned int size = 0;
  return EVP_DigestFinal_ex(md.get(), out.data(), &size) == 1 && size == out.size();
}

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0xF];
  }
  return text;
}

bool is_allocation_failure(cl_int err) {
  return err == CL_OUT_OF_HOST_MEMORY || err == CL_OUT_OF_RESOURCES ||
         err == CL_MEM_OBJECT_ALLOCATION_FAILURE;
}

// ---- the cache folder ------------------------------------------------------------------------

// Creates `folder` and its missing parents, private to the user. False when it does not exist
// afterwards.
bool make_folders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info{};
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool read_whole(const std::string& path, Bytes& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info{};
  bool ok = fstat(fd, &info) == 0 && info.st_size >= 0 &&
            static_cast<std::uint64_t>(info.st_size) <= kHeaderSize + kMaxBinary;
  if (ok) {
    out.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (ok && done < out.size()) {
      const ssize_t n = read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  return ok;
}

// Writes `contents` to `path` through a temporary file in the same folder and a rename; on any
// failure nothing is left behind and the old file, if any, stays.
bool write_atomically(const std::string& path, const Bytes& contents) {
  const std::size_t slash = path.rfind('/');
  std::string temporary = path.substr(0, slash + 1) + ".opencl-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// The cached binary of `key` in `file`, or an empty one when the file is missing, is for another
// key, or is short or damaged.
Bytes cached_binary(const std::string& file, const Sha256& key) {
  Bytes contents;
  if (!read_whole(file, contents) || contents.size() < kHeaderSize ||
      std::memcmp(contents.data(), kMagic, sizeof kMagic) != 0 ||
      std::memcmp(contents.data() + sizeof kMagic, key.data(), key.size()) != 0) {
    return {};
  }
  const unsigned char* size_field = contents.data() + sizeof kMagic + key.size();
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | size_field[i];
  if (size == 0 || size != contents.size() - kHeaderSize) return {};
  Bytes binary(contents.begin() + static_cast<std::ptrdiff_t>(kHeaderSize), contents.end());
  Sha256 digest{};
  if (!sha256_of({as_text(binary)}, digest) ||
      std::memcmp(size_field + 8, digest.data(), digest.size()) != 0) {
    return {};
  }
  return binary;
}

bool store_binary(const std::string& folder, const std::string& file, const Sha256& key,
                  const Bytes& binary) {
  Sha256 digest{};
  if (binary.empty() || !sha256_of({as_text(binary)}, digest) || !make_folders(folder)) {
    return false;
  }
  Bytes contents(kMagic, kMagic + sizeof kMagic);
  contents.insert(contents.end(), key.begin(), key.end());
  for (int i = 0; i < 8; ++i) {
    contents.push_back(static_cast<unsigned char>(std::uint64_t{binary.size()} >> (8 * i)));
  }
  contents.insert(contents.end(), digest.begin(), digest.end());
  contents.insert(contents.end(), binary.begin(), binary.end());
  return write_atomically(file, contents);
}

// ---- building ----------------------------------------------------------------------------------

// The line of the build log that says what went wrong: the first one that names an error, else
// the first that is not blank; empty for an empty log.
std::string first_error_line(const std::string& log) {
  std::string first;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::size_t lead = 0;
    while (lead < line.size() && std::isspace(static_cast<unsigned char>(line[lead]))) ++lead;
    line.erase(0, lead);
    if (line.empty()) continue;
    if (line.size() > kMaxLogLine) line = line.substr(0, kMaxLogLine) + "...";
    if (line.find("error") != std::string::npos) return line;
    if (first.empty()) first = line;
  }
  return first;
}

std::string build_log(const ClApi& cl, cl_program program, cl_device_id device) {
  std::size_t size = 0;
  if (cl.clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) !=
          CL_SUCCESS ||
      size == 0) {
    return "";
  }
  std::string log(size, '\0');
  if (cl.clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(),
                               nullptr) != CL_SUCCESS) {
    return "";
  }
  // The size counts the terminating NUL, which must not end up in the failure's text.
  log.resize(std::strlen(log.c_str()));
  return log;
}

// The built program's binary for its one device; empty when the driver gives none.
Bytes program_binary(const ClApi& cl, cl_program program) {
  std::size_t size = 0;
  if (cl.clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof size, &size, nullptr) !=
          CL_SUCCESS ||
      size == 0 || size > kMaxBinary) {
    return {};
  }
  Bytes binary(size);
  unsigned char* target = binary.data();
  if (cl.clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof target, &target, nullptr) !=
      CL_SUCCESS) {
    return {};
  }
  return binary;
}

// The program from a cached binary; null when the driver refuses it.
cl_program load_binary(const ClApi& cl, cl_context context, cl_device_id device,
                       const Bytes& binary) {
  const unsigned char* data = binary.data();
  const std::size_t size = binary.size();
  cl_int status = CL_SUCCESS;
  cl_int err = CL_SUCCESS;
  cl_program program =
      cl.clCreateProgramWithBinary(context, 1, &device, &size, &data, &status, &err);
  if (program == nullptr || err != CL_SUCCESS || status != CL_SUCCESS) {
    if (program != nullptr) cl.clReleaseProgram(program);
    return nullptr;
  }
  if (cl.clBuildProgram(program, 1, &device, kBuildOptions, nullptr, nullptr) != CL_SUCCESS) {
    cl.clReleaseProgram(program);
    return nullptr;
  }
  return program;
}

ProgramBuild build_from_source(const ClApi& cl, cl_context context, const ClDevice& device,
                               std::string_view source) {
  ProgramBuild build;
  const auto failed = [&](cl_int err, std::string why) {
    build.result = DeviceResult::failure(
        is_allocation_failure(err) ? DeviceFault::kOutOfMemory : DeviceFault::kBuildFailed,
        device.name + ": the OpenCL program did not build: " + why);
    return build;
  };
  const char* text = source.data();
  const std::size_t size = source.size();
  cl_int err = CL_SUCCESS;
  cl_program program = cl.clCreateProgramWithSource(context, 1, &text, &size, &err);
  if (program == nullptr || err != CL_SUCCESS) {
    if (program != nullptr) cl.clReleaseProgram(program);
    return failed(err, cl_failure("clCreateProgramWithSource", err));
  }
  err = cl.clBuildProgram(program, 1, &device.device, kBuildOptions, nullptr, nullptr);
  if (err != CL_SUCCESS) {
    std::string line = first_error_line(build_log(cl, program, device.device));
    cl.clReleaseProgram(program);
    return failed(err, line.empty() || is_allocation_failure(err)
                           ? cl_failure("clBuildProgram", err)
                           : std::move(line));
  }
  build.program = program;
  return build;
}

}  // namespace

std::string program_cache_folder() {
  const auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  // systemd lists several folders separated by colons when a unit names several.
  std::string folder = variable("CACHE_DIRECTORY");
  folder = folder.substr(0, folder.find(':'));
  if (!folder.empty()) return folder;
  // The XDG rules ignore a relative XDG_CACHE_HOME.
  const std::string xdg = variable("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/tavo-vornic-qrb";
  const std::string home = variable("HOME");
  if (!home.empty()) return home + "/.cache/tavo-vornic-qrb";
  return "";
}

ProgramBuild build_program(const ClApi& cl, cl_context context, const ClDevice& device) {
  return internal::build_program(cl, context, device, opencl_kernel_source(),
                                 program_cache_folder());
}

namespace internal {

ProgramBuild build_program(const ClApi& cl, cl_context context, const ClDevice& device,
                           std::string_view source, const std::string& cache_folder) {
  Sha256 key{};
  const bool keyed =
      !cache_folder.empty() &&
      sha256_of({"tavo opencl program", source, kBuildOptions, device.device_name,
                 device.driver_version, device.platform_version},
                key);
  const std::string file =
      keyed ? cache_folder + "/opencl-" + hex(key.data(), 16) + ".bin" : std::string();
  if (keyed) {
    const Bytes binary = cached_binary(file, key);
    if (!binary.empty()) {
      if (cl_program program = load_binary(cl, context, device.device, binary)) {
        ProgramBuild build;
        build.program = program;
        build.from_cache = true;
        return build;
      }
    }
  }
  ProgramBuild build = build_from_source(cl, context, device, source);
  if (build.result.ok() && keyed) {
    build.cached = store_binary(cache_folder, file, key, program_binary(cl, build.program));
  }
  return build;
}

}  // namespace internal

}  // namespace tavo::opencl
