// How shares reach the pool whatever the path does: a request left unanswered ends a connection
// that only looks alive, a worker's submit never waits on a stalled socket, a handed-over share
// goes out at once, the bounded queue drops and reports its overflow, and a change of login
// (the contribution switch) while shares flow sends none on the wrong connection.
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pool/json.h"
#include "tests/pool/session_fixture.h"

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

const std::string kNoAnswer = "no answer from the pool for 30 s — reconnecting";

class DeliveryTest : public SessionFixture {
 protected:
  std::string where() const { return "127.0.0.1:" + std::to_string(pool.port()); }
};

TEST_F(DeliveryTest, AnUnansweredRequestEndsTheConnectionAfterThirtySeconds) {
  enum class Silent { kSubscribe, kAuthorize, kSubmit };
  for (const Silent silent : {Silent::kSubscribe, Silent::kAuthorize, Silent::kSubmit}) {
    SCOPED_TRACE(static_cast<int>(silent));
    Stratum client;
    Recorder rec;
    ManualClock clock;
    client.set_clock(clock);
    rec.attach(client, [&clock] { return clock.slept(); });
    client.start(config(pool.port()));
    auto peer = pool.accept();
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->read_line(), subscribe_line());
    if (silent != Silent::kSubscribe) {
      ASSERT_TRUE(peer->send(answer(kSubscribeId, R"("result":[[],"f000000a",4],"error":null)") + "\n"));
      ASSERT_EQ(peer->read_line(), authorize_line());
    }
    if (silent == Silent::kSubmit) {
      ASSERT_TRUE(peer->send(answer(kAuthorizeId, R"("result":true,"error":null)") + "\n"));
      ASSERT_TRUE(rec.wait_log("authorized as " + kLogin));
      client.submit(share(1, "j", "00000000", 1, 1));
      client.submit(share(1, "j", "00000000", 1, 2));
      ASSERT_TRUE(peer->read_line() && peer->read_line());
      ASSERT_TRUE(peer->send(answer(kFirstSubmitId, R"("result":true,"error":null)") + "\n"));
      ASSERT_TRUE(rec.wait_shares(1));
    }
    // The path keeps the connection open and forwards nothing more.
    clock.advance(30s);
    EXPECT_TRUE(peer->silent_for(1200ms));
    EXPECT_EQ(rec.count(kNoAnswer), 0u);
    clock.advance(1s);
    ASSERT_TRUE(rec.wait_log(kNoAnswer, 3s));
    EXPECT_TRUE(peer->wait_closed());
    // It lived long enough to count as healthy: the next attempt follows at once.
    ASSERT_TRUE(rec.wait_log("disconnected — reconnecting"));
    // The unanswered share is lost, not rejected: it reaches no share callback.
    EXPECT_EQ(rec.count("1 share(s) unanswered when the connection ended — counted as lost"),
              silent == Silent::kSubmit ? 1u : 0u);
    EXPECT_EQ(rec.shares().size(), silent == Silent::kSubmit ? 1u : 0u);
    auto again = pool.accept();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->read_line(), subscribe_line());
    client.stop();
  }
}

TEST_F(DeliveryTest, AWorkerNeverWaitsOnAStalledPoolAndStopIsPrompt) {
  start(pool.port());
  auto peer = pool.accept();
  ASSERT_TRUE(peer);
  log_in(*peer);
  // The pool reads nothing more: the socket's buffers fill, and the rest stays with the client.
  const std::string big(20000, 'j');
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t n = 0; n < 3000; ++n) client.submit(share(1, big, "00000000", 1, n));
  const auto handed = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(handed, 2s) << "3000 hand-overs must not wait for a socket that takes nothing";
  const auto took = timed([&] { client.stop(); });
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(peer->wait_closed());
}

TEST_F(DeliveryTest, AHandedOverShareIsOnTheWireWithoutWaitingForTheNextPoll) {
  start(pool.port());
  auto peer = pool.accept();
  ASSERT_TRUE(peer);
  log_in(*peer);
  // Let the session settle into a full one-second wait for input first.
  std::this_thread::sleep_for(300ms);
  for (std::uint32_t n = 0; n < 5; ++n) {
    client.submit(share(1, "j", "00000000", 1, n));
    // Well under the one-second wait the session would otherwise finish first.
    const auto line = peer->read_line(500ms);
    ASSERT_TRUE(line) << "share " << n << " waited for the next poll";
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(DeliveryTest, SharesBeyondTheQueueAreDroppedCountedAndReportedOnce) {
  start(pool.port());
  auto peer = pool.accept();
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->read_line(), subscribe_line());
  // Not authorized yet: every share waits, and at most two queues' worth can. The line comes
  // once the queue has room again.
  constexpr std::uint32_t kHanded = 3000;
  for (std::uint32_t n = 0; n < kHanded; ++n) client.submit(share(1, "j", "00000000", 1, n));
  ASSERT_TRUE(peer->send(answer(kSubscribeId, R"("result":[[],"f000000a",4],"error":null)") + "\n"));
  ASSERT_EQ(peer->read_line(), authorize_line());
  ASSERT_TRUE(peer->send(answer(kAuthorizeId, R"("result":true,"error":null)") + "\n"));
  std::set<std::uint32_t> nonces;
  while (const auto line = peer->read_line(1s)) {
    JsonValue v;
    ASSERT_TRUE(json_parse(*line, v));
    nonces.insert(static_cast<std::uint32_t>(std::stoul(v.find("params")->array[4].string, nullptr, 16)));
  }
  // The session thread takes shares into its own waiting list, 64 at a time and one queue's worth
  // at most, and a slow machine may schedule it while the shares are still being handed over:
  // each take gives the full queue room for a moment, and the next spell of a full queue gets a
  // line of its own. So one line when the thread took its share first, at most one more per take.
  std::uint64_t dropped = 0;
  std::size_t lines = 0;
  const auto count_drops = [&] {
    dropped = 0;
    lines = 0;
    for (const auto& t : rec.log_texts()) {
      std::uint64_t n = 0;
      if (std::sscanf(t.c_str(), "%lu share(s) dropped: the send queue was full", &n) == 1) {
        dropped += n;
        ++lines;
      }
    }
    return nonces.size() + dropped == kHanded;
  };
  for (int i = 0; i < 500 && !count_drops(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(nonces.size(), Outbox::kCapacity);
  EXPECT_LE(nonces.size(), 2 * Outbox::kCapacity);
  EXPECT_EQ(nonces.size() + dropped, kHanded) << "every share is either sent or counted";
  // The newest share is the likeliest to count: it is never the one dropped.
  EXPECT_EQ(*nonces.rbegin(), kHanded - 1);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 1 + Outbox::kCapacity / 64) << "one line for each spell of a full queue";
}

// The contribution switch stops the client and starts it under another login while the miner
// keeps finding shares on the old work. Each connection must carry only its own session's shares,
// each under that session's login.
TEST_F(DeliveryTest, ALoginSwitchWhileSharesFlowSendsNoneOnTheWrongConnection) {
  constexpr int kSwitches = 6;
  std::atomic<std::uint64_t> session{1};
  std::atomic<bool> mining{true};
  std::vector<std::jthread> workers;
  start(pool.port());
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      std::uint32_t n = 0;
      while (mining) {
        const std::uint64_t s = session.load();
        client.submit(share(s, "s" + std::to_string(s), "0" + std::to_string(t) + "000000", 1, n++));
        std::this_thread::sleep_for(200us);
      }
    });
  }
  for (int k = 1; k <= kSwitches; ++k) {
    auto peer = pool.accept();
    ASSERT_TRUE(peer);
    const std::string login = k % 2 == 1 ? kLogin : "vx1qdeveloper";
    ASSERT_EQ(peer->read_line(), subscribe_line());
    ASSERT_TRUE(peer->send(answer(kSubscribeId, R"("result":[[],"f000000a",4],"error":null)") + "\n"));
    ASSERT_EQ(peer->read_line(), id_open(kAuthorizeId) +
                                     R"("method":"mining.authorize","params":[")" + login + R"(","x"]})");
    ASSERT_TRUE(peer->send(answer(kAuthorizeId, R"("result":true,"error":null)") + "\n"));
    int seen = 0;
    while (seen < 20) {
      const auto line = peer->read_line();
      ASSERT_TRUE(line);
      JsonValue v;
      ASSERT_TRUE(json_parse(*line, v));
      const auto& params = v.find("params")->array;
      EXPECT_EQ(params[0].string, login);
      EXPECT_EQ(params[1].string, "s" + std::to_string(k)) << "a share of another connection";
      ++seen;
    }
    // The switch: the run stops the client and starts it under the other login.
    client.stop();
    Stratum::Config next = config(pool.port());
    if (k % 2 == 1) {
      next.user = "vx1qdeveloper";
      next.worker.clear();
    }
    client.start(next);
    session = static_cast<std::uint64_t>(k + 1);
  }
  mining = false;
}

}  // namespace
}  // namespace tavo::test
