// Responses and the notifications that are not about work, driven straight into handle_line of a
// client that never connected: authorization, share answers matched against the pending set,
// show_message, reconnect requests and unreadable lines.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pool/stratum.h"
#include "tests/pool/recorder.h"
#include "tests/pool/wire.h"

namespace tavo {
namespace {

using Shares = std::vector<std::pair<bool, std::string>>;
using test::answer;

// The id of the n-th share submitted on a fresh client.
std::uint64_t share(std::uint64_t n) { return kFirstSubmitId + n; }

class ResponsesTest : public ::testing::Test {
 protected:
  void SetUp() override { rec.attach(client); }
  void line(const std::string& text) { client.handle_line(text); }
  void authorize() { line(answer(kAuthorizeId, R"("result":true,"error":null)")); }
  // A share of the client's session (0: never started), then what the session thread does next.
  void submit() {
    client.submit(Share{0, "job", "00000000", 1, 2});
    client.send_waiting_shares();
  }

  test::Recorder rec;
  Stratum client;
};

TEST_F(ResponsesTest, ShareAnswersMatchPendingIdsExactlyOnce) {
  authorize();
  ASSERT_TRUE(client.authorized());
  for (int i = 0; i < 8; ++i) submit();  // shares 0..7; the writes fail silently: no connection
  const std::string sixth = std::to_string(share(6));
  const std::vector<std::string> answers = {
      answer(share(0), R"("result":true,"error":[1,"ignored when accepted",null])"),
      answer(share(0), R"("result":true,"error":null)"),  // answered twice: ignored
      answer(share(1), R"("result":false,"error":[21,"stale",null])"),
      answer(share(2), R"("result":null,"error":{"code":1,"message":"bad nonce"})"),
      answer(share(3), R"("result":false,"error":"text error")"),
      answer(share(4), R"("result":false,"error":null)"),
      answer(share(5), R"("result":"true")"),             // only a boolean true accepts
      answer(share(899), R"("result":true,"error":null)"), // never sent
      R"({"id":")" + sixth + R"(","result":true})",       // a string id reads as 0
      "[" + sixth + ",true,null]",                         // not an object: id 0
      R"({"id":1e300,"result":true})",
      R"({"id":-)" + sixth + R"(,"result":true})",
      R"({"id":)" + sixth + R"(.9,"result":true})",       // truncated to share 6
      R"({"result":true})",
  };
  for (const auto& a : answers) line(a);
  EXPECT_EQ(rec.shares(), (Shares{{true, ""},
                                  {false, "stale"},
                                  {false, "bad nonce"},
                                  {false, "text error"},
                                  {false, "rejected"},
                                  {false, "rejected"},
                                  {true, ""}}));
  // Share 7 is still pending; a notification that carries its id does not answer it.
  line(answer(share(7), R"("method":"client.show_message","params":["hello"])"));
  EXPECT_EQ(rec.shares().size(), 7u);
  EXPECT_EQ(rec.log_texts().back(), "pool: hello");
  line(answer(share(7), R"("result":false,"error":[23,"low difficulty share",null])"));
  EXPECT_EQ(rec.shares().back(), std::make_pair(false, std::string("low difficulty share")));
  EXPECT_EQ(rec.count("unreadable message ignored"), 0u);
}

TEST_F(ResponsesTest, SharesWaitForTheLoginAndTakeAnIdOnlyWhenSent) {
  submit();  // waits: not authorized
  line(answer(share(0), R"("result":true)"));  // no share was sent: matches nothing
  EXPECT_TRUE(rec.shares().empty());
  authorize();
  client.send_waiting_shares();  // share 0
  line(answer(kAuthorizeId, R"("result":false,"error":[24,"unauthorized worker",null])"));
  EXPECT_FALSE(client.authorized());
  EXPECT_EQ(rec.log_texts().back(),
            "authorization refused for '': unauthorized worker — check the address matches the network");
  submit();  // waits again
  authorize();
  submit();  // shares 1 and 2
  for (std::uint64_t n : {0, 1, 2, 3}) line(answer(share(n), R"("result":true)"));
  EXPECT_EQ(rec.shares(), (Shares{{true, ""}, {true, ""}, {true, ""}}));
  // A share of another session is never sent here, and takes no id.
  client.submit(Share{5, "job", "00000000", 1, 2});
  submit();  // share 3
  line(answer(share(3), R"("result":false,"error":[21,"stale",null])"));
  EXPECT_EQ(rec.shares().back(), std::make_pair(false, std::string("stale")));
}

TEST_F(ResponsesTest, AuthorizationNeedsABooleanTrue) {
  const std::pair<std::string, std::string> refusals[] = {
      {answer(kAuthorizeId, R"("result":"true")"), "rejected"},
      {answer(kAuthorizeId, R"("result":1,"error":null)"), "rejected"},
      {answer(kAuthorizeId, R"("result":false,"error":{"message":"bad address"})"), "bad address"},
      {R"({"id":)" + std::to_string(kAuthorizeId) + R"(.5,"result":null,"error":"no"})", "no"},
  };
  for (const auto& [text, reason] : refusals) {
    authorize();
    ASSERT_TRUE(client.authorized());
    line(text);
    EXPECT_FALSE(client.authorized()) << text;
    EXPECT_EQ(rec.log_texts().back(),
              "authorization refused for '': " + reason + " — check the address matches the network");
  }
  EXPECT_EQ(rec.count("authorized as "), std::size(refusals));
}

TEST_F(ResponsesTest, ShowMessageReconnectAndUnknownMethods) {
  const std::pair<std::string, std::string> show[] = {
      {R"(["maintenance at noon"])", "pool: maintenance at noon"},
      {R"(["first","second"])", "pool: first"},
      {R"([""])", ""},
      {"[]", ""},
      {"[5]", ""},
      {R"("bare text")", ""},
      {R"({"0":"x"})", ""},
  };
  for (const auto& [params, text] : show) {
    const std::size_t before = rec.log_texts().size();
    line(R"({"method":"client.show_message","params":)" + params + "}");
    if (text.empty()) {
      EXPECT_EQ(rec.log_texts().size(), before) << params;
    } else {
      EXPECT_EQ(rec.log_texts().back(), text) << params;
    }
  }
  authorize();
  line(R"({"id":null,"method":"client.reconnect","params":["evil.example",1,0]})");
  EXPECT_EQ(rec.log_texts().back(), "the pool asked us to reconnect");
  EXPECT_FALSE(client.authorized());

  const std::size_t before = rec.log_texts().size();
  for (const std::string text : {R"({"id":5,"method":"mining.ping","params":[]})",
                                  R"({"method":"Mining.Notify","params":[]})",
                                  R"({"method":"client.show_message ","params":["x"]})",
                                  R"({"method":"client.get_version"})"}) {
    line(text);
  }
  EXPECT_EQ(rec.log_texts().size(), before);
  EXPECT_TRUE(rec.jobs().empty());
  EXPECT_TRUE(rec.shares().empty());
}

TEST_F(ResponsesTest, UnreadableLinesAreReportedAndDropped) {
  for (const std::string& text : std::vector<std::string>{"this is not json {", "{", answer(kSubscribeId, R"("result":[[],"ab",4])") + " x",
                                                         "\r", "", std::string("\x00", 1), "\xff\xfe{}"}) {
    const std::size_t before = rec.log_texts().size();
    line(text);
    ASSERT_EQ(rec.log_texts().size(), before + 1);
    EXPECT_EQ(rec.log_texts().back(), "unreadable message ignored");
  }
  // A carriage return left by a CRLF line end is whitespace to the reader.
  line("{\"method\":\"client.show_message\",\"params\":[\"crlf\"]}\r");
  EXPECT_EQ(rec.log_texts().back(), "pool: crlf");
}

}  // namespace
}  // namespace tavo
