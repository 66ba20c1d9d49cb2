#include "tests/e2e/fault_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace tavo::test {

namespace {

// A line that never appears in the miner's output: waiting for it just pumps the pipes.
constexpr const char* kNever = "\x01\x02never\x03";

}  // namespace

ProcessLaunch fault_miner(std::vector<std::string> args) {
  ProcessLaunch launch;
  launch.argv = {TAVO_BINARY};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.set_env = {{"NO_COLOR", "1"},
                  {"LD_LIBRARY_PATH", TAVO_BUILD_DIR "/nvml/standard"},
                  {"TAVO_CPU_FAULTS", "wrong=il"}};
  return launch;
}

void start_mining(ChildProcess& child, const ProcessLaunch& launch, const std::string& first_share) {
  ASSERT_TRUE(child.start(launch));
  ASSERT_TRUE(child.wait_for("auto-tuned: profile ", kTuneTimeout)) << child.out();
  ASSERT_TRUE(child.wait_for(first_share, kShareTimeout)) << child.out();
}

void expect_clean_exit(ChildProcess& child) {
  child.signal(SIGTERM);
  const ProcessResult r = child.wait(std::chrono::seconds(30));
  EXPECT_TRUE(r.exited) << "signal " << r.term_signal << (r.timed_out ? " (timed out)" : "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(" exit  shutdown requested — clean exit\n"), std::string::npos);
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

Memory memory_of(pid_t pid) {
  Memory m;
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value >> unit) m.rss_kib = value;
    if (key == "VmHWM:" && status >> value >> unit) m.peak_kib = value;
  }
  return m;
}

void pump_for(ChildProcess& child, std::chrono::milliseconds d) { (void)child.wait_for(kNever, d); }

bool wait_for_count(ChildProcess& child, const std::string& text, std::size_t n,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count_of(child.out(), text) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump_for(child, std::chrono::milliseconds(100));
  }
  return true;
}

ShareCounts last_counts(const std::string& out) {
  ShareCounts counts;
  static const std::regex pattern(R"(share (?:accepted|REJECTED) \((\d+)/(\d+)\))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern); it != std::sregex_iterator();
       ++it) {
    counts.accepted = std::stol((*it)[1]);
    counts.rejected = std::stol((*it)[2]);
  }
  return counts;
}

SubmitSummary summarize_submits(const std::vector<JsonValue>& submits) {
  SubmitSummary s;
  for (const JsonValue& submit : submits) {
    ++s.total;
    const std::string reason = get_string(submit, "reason", "");
    if (const JsonValue* valid = submit.find("valid");
        valid != nullptr && valid->kind == JsonKind::Bool && !valid->boolean) {
      ++s.invalid;
    }
    if (get_string(submit, "verdict", "") == "accepted") {
      ++s.accepted;
    } else if (reason.find("malformed") != std::string::npos ||
               reason == "incorrect size of extranonce2" || reason == "ntime out of range") {
      ++s.malformed;
    } else if (reason == "duplicate share") {
      ++s.duplicate;
    } else if (reason == "stale") {
      ++s.stale;
    } else if (reason == "job not found") {
      ++s.unknown_job;
    } else if (reason != "low difficulty share") {
      s.other_reasons.push_back(reason);
    }
  }
  return s;
}

void expect_sound_submits(const SubmitSummary& s) {
  EXPECT_EQ(s.invalid, 0);
  EXPECT_EQ(s.malformed, 0);
  EXPECT_EQ(s.duplicate, 0);
  EXPECT_EQ(s.stale, 0);
  EXPECT_EQ(s.unknown_job, 0);
  EXPECT_TRUE(s.other_reasons.empty()) << s.other_reasons.front();
}

RestartablePool::~RestartablePool() {
  if (child_) {
    child_->signal(SIGTERM);
    child_->wait(std::chrono::seconds(10));
  }
}

bool RestartablePool::start(int port, const std::vector<std::string>& extra) {
  ++incarnation_;
  const std::string tag = std::to_string(incarnation_);
  ProcessLaunch launch;
  launch.argv = testpool_argv(port, dir_, tag, extra);
  child_ = std::make_unique<ChildProcess>();
  if (!child_->start(launch)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_port(dir_.file("port" + tag)) == 0 || read_port(dir_.file("control" + tag)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump_for(*child_, std::chrono::milliseconds(50));
  }
  port_ = read_port(dir_.file("port" + tag));
  control_port_ = read_port(dir_.file("control" + tag));
  return true;
}

void RestartablePool::kill() {
  if (!child_) return;
  child_->signal(SIGKILL);
  child_->wait(std::chrono::seconds(10));
  child_.reset();
  control_port_ = 0;
}

std::string RestartablePool::command(const std::string& line) {
  return control_port_ > 0 ? control_command(control_port_, line) : "";
}

std::vector<JsonValue> RestartablePool::events(const std::string& name) const {
  return read_events(dir_.file("log" + std::to_string(incarnation_) + ".jsonl"), name);
}

}  // namespace tavo::test
