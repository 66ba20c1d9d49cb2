// Name resolution with a bound: a resolver that never answers costs at most the limit of the
// session's clock, a stop ends the wait at once, and addresses need no lookup at all.
#include "pool/resolve.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/pool/manual_clock.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// A resolver that hangs until released, as a broken name server does. Released (and waited
// for) at the end of each test, so that no lookup thread outlives it.
class HangingResolver {
 public:
  // With `answer`, a released lookup finds 127.0.0.1; without, it fails as a lost server does.
  explicit HangingResolver(bool answer = false) : answer_(answer) {}
  ~HangingResolver() {
    release();
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait_for(lock, 5s, [this] { return calls_ == returned_; });
  }
  Lookup lookup() {
    return [this](const char*, const char* service, const addrinfo* hints, addrinfo** list) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++calls_;
      released_.wait(lock, [this] { return released_flag_; });
      ++returned_;
      finished_.notify_all();
      return answer_ ? ::getaddrinfo("127.0.0.1", service, hints, list) : EAI_AGAIN;
    };
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool wait_returned(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return finished_.wait_for(lock, 5s, [&] { return returned_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_flag_ = true;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable finished_;
  const bool answer_;
  bool released_flag_ = false;
  int calls_ = 0;
  int returned_ = 0;
};

TEST(ResolveTest, AResolverThatNeverAnswersCostsTheLimitOfTheClock) {
  HangingResolver hanging;
  test::ManualClock clock;
  std::atomic<bool> keep_going{true};
  AddressList list;
  PoolResult result;
  std::thread caller([&] {
    result = resolve("pool.example", 3333, clock, keep_going, list, kResolveLimit, hanging.lookup());
  });
  clock.advance(9s);
  std::this_thread::sleep_for(300ms);
  clock.advance(1s);
  caller.join();
  EXPECT_EQ(result.fault(), PoolFault::kResolve);
  EXPECT_EQ(result.text(), "cannot resolve pool.example: no answer within 10 s");
  EXPECT_FALSE(list);
}

// However often the client tries while its resolver hangs, one lookup runs for the name; when it
// answers at last, the next attempt takes that answer instead of asking again.
TEST(ResolveTest, AttemptsWhileALookupHangsWaitForItInsteadOfStartingMore) {
  HangingResolver hanging(true);
  test::ManualClock clock;
  std::atomic<bool> keep_going{true};
  AddressList list;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const PoolResult r = resolve("hanging.example", 3333, clock, keep_going, list, 50ms, hanging.lookup());
    EXPECT_EQ(r.text(), "cannot resolve hanging.example: no answer within 0 s");
  }
  EXPECT_EQ(hanging.calls(), 1);
  hanging.release();
  ASSERT_TRUE(hanging.wait_returned(1));
  EXPECT_TRUE(resolve("hanging.example", 3333, clock, keep_going, list, 50ms, hanging.lookup()).ok());
  EXPECT_TRUE(list);
  EXPECT_EQ(hanging.calls(), 1);
}

TEST(ResolveTest, AStopEndsTheWaitWithoutWaitingForTheLookup) {
  HangingResolver hanging;
  test::ManualClock clock;
  std::atomic<bool> keep_going{true};
  AddressList list;
  PoolResult result;
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    result = resolve("stopped.example", 3333, clock, keep_going, list, kResolveLimit, hanging.lookup());
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned);
  const auto t0 = std::chrono::steady_clock::now();
  keep_going = false;
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(result.fault(), PoolFault::kStopped);
}

TEST(ResolveTest, AddressesNeedNoLookupAndNamesThatCannotExistFail) {
  test::ManualClock clock;
  std::atomic<bool> keep_going{true};
  AddressList list;
  const Lookup never = [](const char*, const char*, const addrinfo*, addrinfo**) -> int {
    ADD_FAILURE() << "an address was looked up";
    return EAI_FAIL;
  };
  for (const char* address : {"127.0.0.1", "::1"}) {
    EXPECT_TRUE(resolve(address, 3333, clock, keep_going, list, kResolveLimit, never).ok()) << address;
    ASSERT_TRUE(list);
  }
  // A label longer than 63 characters cannot be looked up at all, so no name server is asked.
  const std::string host = std::string(64, 'a') + ".invalid";
  const PoolResult failed = resolve(host, 3333, clock, keep_going, list);
  EXPECT_EQ(failed.fault(), PoolFault::kResolve);
  EXPECT_EQ(failed.text(), "cannot resolve " + host);
  EXPECT_FALSE(list);
}

}  // namespace
}  // namespace tavo
