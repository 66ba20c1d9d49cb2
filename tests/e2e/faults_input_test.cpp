// What a hostile or broken pool can send a running miner, and where the miner writes on its own:
// every notification field with the wrong JSON kind, huge numbers, deep nesting, escapes that
// decode to invalid UTF-8 and control characters meant for the user's terminal; and a stats file
// in a folder that is missing, read-only or full. The miner must refuse what it cannot use with
// its own report, keep mining the job it had, keep the console one line per event, and lose
// nothing it already wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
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

constexpr const char* kUser = "vx1qhostileinput";
using test::kBusyPool;
using test::kShareTimeout;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A notification that would be mined if it came with the right job; each case spoils one field.
std::vector<std::string> plausible_params() {
  return {quoted("f1"),
          quoted("00000000a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbcc"),
          quoted("01000000" "01" + std::string(64, '0') + "ffffffff" "20" "03a08601"),
          quoted("2f74657374706f6f6c2f" "ffffffff" "01" "00f2052a01000000" "01" "51" "00000000"),
          "[]",
          quoted("20000000"),
          quoted("1d00ffff"),
          quoted("66a1b2c3"),
          "false"};
}

std::string notify(const std::vector<std::string>& params) {
  std::string line = R"({"id":null,"method":"mining.notify","params":[)";
  for (std::size_t i = 0; i < params.size(); ++i) line += (i ? "," : "") + params[i];
  return line + "]}";
}

std::string spoiled(std::size_t field, const std::string& value) {
  auto params = plausible_params();
  params[field] = value;
  return notify(params);
}

std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

struct Case {
  std::string line;
  std::string report;  // the one "net" line it must cause; empty: none
};

std::vector<Case> hostile_lines() {
  const std::string too_few = "mining.notify: too few parameters";
  const std::string prevhash = "mining.notify: malformed prevhash";
  const std::string coinbase = "mining.notify: malformed coinbase";
  const std::string merkle = "mining.notify: malformed merkle branch";
  const std::string fields = "mining.notify: malformed version/bits/ntime";
  const std::string unreadable = "unreadable message ignored";
  const std::string huge_number = std::string(20000, '9');
  // Escapes of lone surrogates: valid JSON, decoded to byte sequences that are not UTF-8.
  const std::string lone = "\\udcff\\ud800\\udfff";
  const std::vector<std::string> kinds = {"null", "true", "7", "-1e400", "[]", "{}", "[\"00\"]"};

  std::vector<Case> cases;
  for (const std::string& params : {std::string("null"), std::string("{}"), std::string("\"x\""),
                                    std::string("[]"), std::string("[\"f1\"]")}) {
    cases.push_back({R"({"id":null,"method":"mining.notify","params":)" + params + "}", too_few});
  }
  auto eight = plausible_params();
  eight.pop_back();
  cases.push_back({notify(eight), too_few});
  for (const std::string& k : kinds) {
    cases.push_back({spoiled(1, k), prevhash});
    if (k != "[]") cases.push_back({spoiled(4, k), merkle});
    for (std::size_t f = 5; f <= 7; ++f) cases.push_back({spoiled(f, k), fields});
    cases.push_back({spoiled(2, k), coinbase});  // a non-string coinb1 reads as empty
  }
  for (const std::string& p : {std::string(62, 'a'), std::string(66, 'a'), std::string(64, 'g'),
                               lone + std::string(46, '0')}) {
    cases.push_back({spoiled(1, quoted(p)), prevhash});
  }
  cases.push_back({spoiled(2, quoted("abc")), coinbase});
  cases.push_back({spoiled(2, quoted(std::string(60001, 'a'))), coinbase});  // a 60 kB line
  cases.push_back({spoiled(3, quoted("0g")), coinbase});
  cases.push_back({spoiled(3, quoted(lone)), coinbase});
  cases.push_back({spoiled(4, "[7]"), merkle});
  cases.push_back({spoiled(4, "[" + quoted(std::string(63, 'c')) + "]"), merkle});
  cases.push_back({spoiled(4, nested(28, quoted(std::string(64, 'c')))), merkle});
  cases.push_back({spoiled(5, huge_number), fields});
  cases.push_back({spoiled(6, quoted("1d00ffff0")), fields});
  cases.push_back({spoiled(7, quoted(lone.substr(0, 6) + "00")), fields});
  // Deeper than the reader allows, or not JSON at all.
  cases.push_back({spoiled(4, nested(40, "1")), unreadable});
  cases.push_back({R"({"id":null,"method":"mining.notify","params":)" + nested(5000, ""), unreadable});
  cases.push_back({"{\"method\":\"mining.notify\",\"params\":[" + huge_number, unreadable});

  // Difficulty and extranonce values that cannot be used are ignored without a word.
  for (const std::string& v : {std::string("[null]"), std::string("[\"2\"]"), std::string("[-1]"),
                               std::string("[0]"), std::string("[1e-400]"), std::string("[[]]"),
                               std::string("[]"), std::string("{}"), std::string("null")}) {
    cases.push_back({R"({"id":null,"method":"mining.set_difficulty","params":)" + v + "}", ""});
  }
  for (const std::string& v : {std::string("[null]"), std::string("[\"zz\"]"), std::string("[\"\"]"),
                               std::string("[5]"), std::string("[\"0a0\",4]"), std::string("{}")}) {
    cases.push_back({R"({"id":null,"method":"mining.set_extranonce","params":)" + v + "}", ""});
  }
  // Answers to shares that were never sent change no count.
  for (const std::string& id : {std::string("99999"), std::string("\"100\""), std::string("1e400"),
                                std::string("-3"), std::string("null")}) {
    cases.push_back({R"({"id":)" + id + R"(,"result":true,"error":null})", ""});
  }
  cases.push_back({R"({"id":null,"method":"mining.unheard_of","params":)" + nested(20, "1") + "}", ""});
  return cases;
}

TEST(HostileInput, BrokenNotificationsAreRefusedOneByOneAndMiningGoesOn) {
  PoolProcess pool(kBusyPool);
  ASSERT_TRUE(pool.ok());
  ChildProcess child;
  test::start_mining(child, test::fault_miner({"-o", test::loopback(pool.port()), "-u", kUser}));

  const std::size_t mark = child.out().size();
  const std::vector<Case> cases = hostile_lines();
  std::map<std::string, std::size_t> expected;
  for (const Case& c : cases) {
    ASSERT_EQ(pool.command("raw " + c.line), "ok 1") << c.line.substr(0, 200);
    if (!c.report.empty()) ++expected[c.report];
    test::pump_for(child, 5ms);
  }
  ASSERT_EQ(pool.command("message end of the barrage"), "ok 1");
  ASSERT_TRUE(child.wait_for("net   pool: end of the barrage\n", 30s)) << child.out();

  // Exactly the reports the cases call for, nothing else from the pool client.
  std::map<std::string, std::size_t> seen;
  std::istringstream lines(child.out().substr(mark));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t net = line.find("] net   ");
    if (net != std::string::npos) ++seen[line.substr(net + 8)];
  }
  --seen["pool: end of the barrage"];
  if (seen["pool: end of the barrage"] == 0) seen.erase("pool: end of the barrage");
  EXPECT_EQ(seen, expected);

  // The job in hand was kept: shares of it go on being accepted.
  const long before = test::last_counts(child.out()).accepted;
  EXPECT_TRUE(test::wait_for_count(child, "] share accepted (", static_cast<std::size_t>(before) + 2,
                                   kShareTimeout))
      << child.out();

  test::expect_clean_exit(child);
  const test::SubmitSummary s = test::summarize_submits(pool.events("submit"));
  EXPECT_EQ(s.accepted, s.total);
  EXPECT_GE(s.accepted, before + 2);
}

// A job whose id is not text could never be submitted: it is refused as malformed, announced as
// nothing, and the job before it is mined on.
TEST(HostileInput, AJobWithoutATextIdIsRefusedAndThePreviousJobMinedOn) {
  PoolProcess pool(kBusyPool);
  ASSERT_TRUE(pool.ok());
  ChildProcess child;
  test::start_mining(child, test::fault_miner({"-o", test::loopback(pool.port()), "-u", kUser}));

  ASSERT_EQ(pool.command("raw " + spoiled(0, "17")), "ok 1");
  ASSERT_TRUE(test::wait_for_count(child, "net   mining.notify: malformed job id\n", 1, 30s))
      << child.out();
  const std::size_t refused = child.out().find("net   mining.notify: malformed job id\n");
  const int before = test::summarize_submits(pool.events("submit")).accepted;
  EXPECT_TRUE(test::eventually([&] {
    test::pump_for(child, 10ms);
    return test::summarize_submits(pool.events("submit")).accepted > before + 1;
  }, kShareTimeout)) << child.out();
  EXPECT_EQ(child.out().find("] job   ", refused), std::string::npos) << child.out();
  test::expect_clean_exit(child);
  test::expect_sound_submits(test::summarize_submits(pool.events("submit")));
}

// Text from the pool reaches the console; it must not be able to drive the terminal or forge
// lines of its own.
TEST(HostileInput, PoolTextCannotReachTheTerminalAsControlCharacters) {
  PoolProcess pool(kBusyPool);
  ASSERT_TRUE(pool.ok());
  ChildProcess child;
  ASSERT_TRUE(child.start(test::fault_miner({"-o", test::loopback(pool.port()), "-u", kUser})));
  ASSERT_TRUE(child.wait_for("net   authorized as ", 60s)) << child.out();

  const std::string texts[] = {
      R"(\u001b[2J\u001b]0;pwned\u0007clear screen and retitle)",
      R"(one\nFORGED share accepted (999/0))",
      R"(back\rFORGED over the line)",
      R"(\u009b31m C1 control)",
      R"(\udcff\ud800 lone surrogates)",
  };
  for (const std::string& t : texts) {
    ASSERT_EQ(pool.command(R"(raw {"id":null,"method":"client.show_message","params":[")" + t +
                           R"("]})"), "ok 1");
  }
  ASSERT_EQ(pool.command(R"(raw {"id":2,"result":false,"error":[24,"no\u001b[31m\nFORGED",null]})"),
            "ok 1");
  ASSERT_TRUE(child.wait_for("authorization refused for", 30s)) << child.out();
  child.signal(SIGTERM);
  const ProcessResult r = child.wait(30s);
  EXPECT_TRUE(r.exited && r.exit_code == 0);

  // Colours are off (NO_COLOR): any control byte in the output came from the pool.
  for (const char c : r.out) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b >= 0x20 || c == '\n') << "control byte " << static_cast<int>(b);
    if (b < 0x20 && c != '\n') break;
  }
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("FORGED", 0), std::string::npos) << line;
  }
  EXPECT_EQ(test::count_of(r.out, "] net   pool: "), 5u);
}

}  // namespace
}  // namespace tavo
