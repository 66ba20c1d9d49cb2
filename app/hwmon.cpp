#include "app/hwmon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <utility>
#include <vector>

namespace tavo {

namespace {

namespace fs = std::filesystem;

// Beyond these a file is taken to be garbage (a sensor error code, a driver bug), not a reading.
constexpr std::uint64_t kMaxMillidegrees = 150'000;
constexpr std::uint64_t kMaxMilliwatts = 3'000'000;
constexpr std::uint64_t kMaxPwm = 255;
constexpr std::uint64_t kMaxRpm = 50'000;

// The files whose presence marks a hwmon folder as the card's readings folder.
constexpr const char* kReadingFiles[] = {"temp1_input", "temp2_input", "power1_average",
                                         "power1_input", "energy1_input", "pwm1", "fan1_input"};

// "DDDD:BB:DD.F" in hexadecimal, lowercased as sysfs names it; empty for anything else, so that
// no other text ever becomes part of a path.
std::string sysfs_address(const std::string& pci) {
  static constexpr char kShape[] = "xxxx:xx:xx.x";
  if (pci.size() != sizeof kShape - 1) return "";
  std::string address;
  for (std::size_t i = 0; i < pci.size(); ++i) {
    const auto c = static_cast<unsigned char>(pci[i]);
    const bool fits = kShape[i] == 'x' ? std::isxdigit(c) != 0 : pci[i] == kShape[i];
    if (!fits) return "";
    address += static_cast<char>(std::tolower(c));
  }
  return address;
}

// A file's whole content as a non-negative decimal number (one trailing line feed allowed);
// nullopt when it is missing, unreadable, empty, negative or not a number.
std::optional<std::uint64_t> read_number(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[32];
  ssize_t size;
  do {
    size = ::read(fd, text, sizeof text);
  } while (size < 0 && errno == EINTR);
  ::close(fd);
  if (size <= 0 || static_cast<std::size_t>(size) == sizeof text) return std::nullopt;
  const char* end = text + size;
  if (end[-1] == '\n') --end;
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || stop == text) return std::nullopt;
  return value;
}

std::optional<unsigned> at_most(std::optional<std::uint64_t> value, std::uint64_t limit) {
  if (!value || *value > limit) return std::nullopt;
  return static_cast<unsigned>(*value);
}

// Thousandths to whole units, rounded to the nearest.
unsigned from_thousandths(unsigned value) { return (value + 500) / 1000; }

// The lowest-numbered hwmonN folder of the card that holds any reading file; empty when none does.
fs::path readings_folder(const fs::path& card) {
  std::vector<std::pair<unsigned long, fs::path>> folders;
  std::error_code error;
  fs::directory_iterator it(card / "hwmon", error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || name.compare(0, 5, "hwmon") != 0) continue;
    unsigned long n = 0;
    const auto [stop, parse] = std::from_chars(name.data() + 5, name.data() + name.size(), n);
    if (parse != std::errc() || stop != name.data() + name.size()) continue;
    folders.emplace_back(n, it->path());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    for (const char* file : kReadingFiles) {
      if (fs::exists(folder.second / file, error)) return folder.second;
    }
  }
  return {};
}

// amdgpu's fan: the duty cycle when it offers one, else the speed against its top speed. A
// tachometer overshooting the top speed shows as 100 %.
std::optional<unsigned> fan_percent(const fs::path& folder) {
  if (const auto pwm = at_most(read_number(folder / "pwm1"), kMaxPwm)) {
    return (*pwm * 100 + 127) / 255;
  }
  const auto rpm = at_most(read_number(folder / "fan1_input"), kMaxRpm);
  const auto top = at_most(read_number(folder / "fan1_max"), kMaxRpm);
  if (!rpm || !top || *top == 0) return std::nullopt;
  return std::min(100u, (*rpm * 100 + *top / 2) / *top);
}

}  // namespace

std::optional<GpuReadings> HwmonReader::read(const std::string& pci,
                                             std::chrono::steady_clock::time_point now) {
  const std::string address = sysfs_address(pci);
  if (address.empty()) return std::nullopt;
  const fs::path folder = readings_folder(fs::path(root_) / "bus/pci/devices" / address);
  if (folder.empty()) {
    energy_.erase(address);
    return std::nullopt;
  }
  GpuReadings readings;
  // amdgpu's temp1 is the edge sensor; Intel's xe has no temp1 and names the package temp2.
  auto milli = at_most(read_number(folder / "temp1_input"), kMaxMillidegrees);
  if (!milli) milli = at_most(read_number(folder / "temp2_input"), kMaxMillidegrees);
  if (milli) readings.celsius = from_thousandths(*milli);
  auto micro = at_most(read_number(folder / "power1_average"), kMaxMilliwatts * 1000);
  if (!micro) micro = at_most(read_number(folder / "power1_input"), kMaxMilliwatts * 1000);
  if (micro) {
    readings.milliwatts = from_thousandths(*micro);
  } else {
    readings.milliwatts = power_from_energy(address, read_number(folder / "energy1_input"), now);
  }
  readings.fan_percent = fan_percent(folder);
  return readings;
}

std::optional<unsigned> HwmonReader::power_from_energy(const std::string& pci,
                                                       std::optional<std::uint64_t> microjoules,
                                                       std::chrono::steady_clock::time_point now) {
  if (!microjoules) {
    energy_.erase(pci);  // the next value starts over rather than spanning the gap
    return std::nullopt;
  }
  const auto [it, first] = energy_.try_emplace(pci, EnergySample{*microjoules, now});
  if (first) return std::nullopt;
  const EnergySample last = it->second;
  if (now <= last.at) return std::nullopt;  // no time passed: keep the older sample
  it->second = EnergySample{*microjoules, now};
  if (*microjoules < last.microjoules) return std::nullopt;
  const std::chrono::duration<double> seconds = now - last.at;
  // Microjoules per second are microwatts.
  const auto used = static_cast<double>(*microjoules - last.microjoules);
  const double milliwatts = used / seconds.count() / 1000.0;
  if (!(milliwatts <= static_cast<double>(kMaxMilliwatts))) return std::nullopt;
  return static_cast<unsigned>(milliwatts + 0.5);
}

}  // namespace tavo
