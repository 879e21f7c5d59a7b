#include <gtest/gtest.h>

#include <map>
#include <set>

#include "link/core/Log.h"
#include "link/core/rtc/peer/StreamLedger.h"

using namespace kk_link;
using namespace kk_link::rtc;
using namespace kk_link::rtc::peer;

namespace {

// The peer's channels: records what the ledger writes and closes.
struct FakePort : ChannelPort {
  std::set<uint16_t> open{1, 2, 3};
  std::map<uint16_t, std::vector<std::string>> texts;
  std::map<uint16_t, size_t> binaries;
  std::set<uint16_t> closed;
  size_t buffered = 0;
  Connection::WriteStatus status = Connection::WriteStatus::taken;

  bool channel_open(uint16_t id) const override { return open.count(id) > 0; }
  Connection::WriteResult write(uint16_t id, ByteView data, bool binary) override {
    if (status == Connection::WriteStatus::taken) {
      if (binary)
        ++binaries[id];
      else
        texts[id].emplace_back(data.begin(), data.end());
    }
    return {status, status == Connection::WriteStatus::error ? "sctp: gone" : ""};
  }
  void close_channel(uint16_t id) override { closed.insert(id); }
  size_t buffered_amount(uint16_t) const override { return buffered; }
};

Bytes msg(size_t n) { return Bytes(n, 7); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Ledger : ::testing::Test {
  FakePort port;
  StreamLedger ledger{port};
  std::vector<std::string> logs;
  void SetUp() override {
    log::set_log_sink(std::make_shared<const log::LogSink>([this](log::LogLevel, std::string_view l) {
      logs.emplace_back(l);
    }));
  }
  void TearDown() override { log::set_log_sink(nullptr); }
  StreamLedger::Write write(uint16_t id, size_t n) {
    std::string error;
    Bytes b = msg(n);
    return ledger.try_write(id, b, false, error);
  }
};

}  // namespace

TEST(GrantTextTest, WritesCompactAndReadsAnyObjectWithUnsignedCredit) {
  EXPECT_EQ(grant_text(1114112), R"({"credit":1114112})");
  EXPECT_EQ(read_grant(R"({ "x": 1, "credit": 5 })"), 5u);
  for (const char* bad : {R"({"credit":-1})", R"({"credit":"5"})", R"({"credit":1.5})", "[5]", "{", ""})
    EXPECT_FALSE(read_grant(bad)) << bad;
}

// Three 16,384-byte messages fit the first 65,536 of credit; the fourth waits for a grant.
TEST_F(Ledger, ANewCreditStreamSendsItsFirstWindowThenWaits) {
  ledger.add(1, true, false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(write(1, 16384), StreamLedger::Write::done);
  EXPECT_EQ(ledger.find(1)->sent, 49344u);
  EXPECT_EQ(write(1, 16384), StreamLedger::Write::wait);
  // An empty message costs nothing and never waits.
  std::string error;
  EXPECT_EQ(ledger.try_write(1, {}, false, error), StreamLedger::Write::done);
  ledger.receive(1, text(R"({"credit":300000})"), false);
  ledger.receive(1, text(R"({"credit":200000})"), false);
  EXPECT_EQ(ledger.find(1)->sendCredit, 300000u);
  EXPECT_EQ(write(1, 16384), StreamLedger::Write::done);
}

TEST_F(Ledger, WritesWaitForTheChannelAndFailOnceClosed) {
  ledger.add(1, false, false);
  ledger.add(4, false, false);
  std::string error;
  EXPECT_EQ(write(4, 10), StreamLedger::Write::wait);  // channel not open yet
  port.buffered = kWriterBufferCap;
  EXPECT_EQ(write(1, 10), StreamLedger::Write::wait);
  EXPECT_TRUE(ledger.writerWaiting);
  port.buffered = 0;
  port.status = Connection::WriteStatus::not_ready;
  EXPECT_EQ(write(1, 10), StreamLedger::Write::wait);
  port.status = Connection::WriteStatus::error;
  Bytes b = msg(10);
  EXPECT_EQ(ledger.try_write(1, b, false, error), StreamLedger::Write::failed);
  EXPECT_EQ(error, "sctp: gone");
  EXPECT_EQ(ledger.try_write(1, b, true, error), StreamLedger::Write::closed);
  ledger.reset(1);
  EXPECT_EQ(ledger.try_write(1, b, false, error), StreamLedger::Write::closed);
  EXPECT_EQ(ledger.try_write(9, b, false, error), StreamLedger::Write::closed);
}

// After one 16,448-cost message is read on an idle peer, the window reopens to 1 MiB ahead.
TEST_F(Ledger, TakingAMessageGrantsAFullWindow) {
  ledger.add(1, true, true);
  ledger.receive(1, msg(16384), true);
  EXPECT_TRUE(port.texts[1].empty());
  Bytes out;
  ASSERT_EQ(ledger.take(1, out, false), StreamLedger::Read::message);
  EXPECT_EQ(out.size(), 16384u);
  EXPECT_EQ(port.texts[1], (std::vector<std::string>{grant_text(16448 + 1048576)}));
  EXPECT_EQ(ledger.find(1)->granted, 16448u + 1048576u);
  EXPECT_FALSE(ledger.budget_tight());
  // A second small read grows the grant too little to be worth a message.
  ledger.receive(1, msg(100), true);
  ASSERT_EQ(ledger.take(1, out, false), StreamLedger::Read::message);
  EXPECT_EQ(port.texts[1].size(), 1u);
  EXPECT_EQ(ledger.take(1, out, false), StreamLedger::Read::empty);
  ledger.receive(1, {}, true);
  EXPECT_EQ(ledger.take(1, out, false), StreamLedger::Read::end);
}

TEST_F(Ledger, OtherStreamsUnreadDataNarrowsTheWindow) {
  ledger.add(1, true, true);
  ledger.add(2, true, true);
  // 7.5 MiB unread on stream 2, received under grants it was given.
  StreamState& other = *ledger.find(2);
  other.granted = 8'000'000;
  other.received = 7'864'320;
  ledger.receive(1, msg(16384), true);
  Bytes out;
  ledger.take(1, out, false);
  EXPECT_EQ(port.texts[1], (std::vector<std::string>{grant_text(16448 + 524288 + 65536)}));
  EXPECT_TRUE(ledger.budget_tight());
}

TEST_F(Ledger, ABlockedGrantIsRetriedOnTheNextBufferLowEvent) {
  ledger.add(1, true, true);
  ledger.receive(1, msg(16384), true);
  port.status = Connection::WriteStatus::not_ready;
  Bytes out;
  ledger.take(1, out, false);
  EXPECT_TRUE(ledger.grant_blocked());
  EXPECT_EQ(ledger.find(1)->granted, kInitialCredit);
  port.status = Connection::WriteStatus::taken;
  ledger.retry_grants();
  EXPECT_FALSE(ledger.grant_blocked());
  EXPECT_EQ(port.texts[1].size(), 1u);
}

TEST_F(Ledger, AWriterPastItsCreditResetsTheStream) {
  ledger.add(1, true, true);
  for (int i = 0; i < 4; ++i) ledger.receive(1, msg(16384), true);
  EXPECT_TRUE(ledger.find(1)->closed);
  EXPECT_TRUE(port.closed.count(1));
  EXPECT_EQ(ledger.find(1)->buffered, 0u);
  EXPECT_EQ(logs, (std::vector<std::string>{"link: rtc stream past its credit (65792 > 65536): reset"}));
  Bytes out;
  EXPECT_EQ(ledger.take(1, out, false), StreamLedger::Read::reset);
}

TEST_F(Ledger, ATextThatIsNoGrantIsDroppedWithALog) {
  ledger.add(1, true, true);
  ledger.receive(1, text(R"({"credit":-1})"), false);
  ledger.receive(1, text(R"({"credit":"5"})"), false);
  EXPECT_EQ(ledger.find(1)->sendCredit, kInitialCredit);
  EXPECT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "link: rtc stream: a text message that is no grant, dropped");
  EXPECT_TRUE(ledger.find(1)->inbox.empty());
}

TEST_F(Ledger, AStoppedStreamDiscardsButCountsAndReopensItsWindow) {
  ledger.add(1, true, true);
  ledger.receive(1, msg(16384), true);
  ledger.stop(1);
  EXPECT_EQ(ledger.find(1)->consumed, 16448u);
  EXPECT_EQ(port.texts[1].size(), 1u);
  ledger.receive(1, msg(16384), true);
  EXPECT_TRUE(ledger.find(1)->inbox.empty());
  EXPECT_EQ(ledger.find(1)->consumed, 2 * 16448u);
}

TEST_F(Ledger, StreamsWithoutCreditKeepTheirLimits) {
  struct Case {
    std::optional<uint64_t> limit;
    bool inBudget;
    uint64_t preloaded;  // session total held by others
    size_t first, second;
    bool reset;
    const char* log;
  };
  for (const Case& c : std::vector<Case>{
           {262144, false, 0, 200000, 62144 - 128, false, ""},
           {262144, false, 0, 200000, 62144 - 127, true, "link: rtc stream over its stream's receive limit: reset"},
           {std::nullopt, true, 0, 8'000'000, 388'608 - 128, false, ""},
           {std::nullopt, true, 0, 8'000'000, 388'608, true, "link: rtc stream over its session's receive limit: reset"},
       }) {
    FakePort p;
    StreamLedger l(p);
    logs.clear();
    l.add(1, false, false);
    l.limit(1, c.limit, c.inBudget);
    l.receive(1, msg(c.first), true);
    l.receive(1, msg(c.second), true);
    EXPECT_EQ(l.find(1)->closed, c.reset) << c.second;
    EXPECT_EQ(p.closed.count(1), c.reset ? 1u : 0u);
    EXPECT_EQ(logs.empty() ? "" : logs.back(), std::string(c.log));
    if (c.reset) {
      EXPECT_EQ(l.session_received(), 0u);
    }
    if (!c.reset && c.inBudget) {
      EXPECT_EQ(l.session_received(), message_cost(c.first) + message_cost(c.second));
    }
  }
  // A remote-opened stream without credit starts at 10 MiB; leaving the budget takes its bytes out.
  EXPECT_EQ(ledger.add(3, false, true).receiveLimit, kRemoteStreamLimit);
  ledger.limit(3, std::nullopt, true);
  ledger.receive(3, msg(100), true);
  EXPECT_EQ(ledger.session_received(), 164u);
  ledger.limit(3, std::nullopt, false);
  EXPECT_EQ(ledger.session_received(), 0u);
  ledger.limit(3, std::nullopt, true);
  ledger.forget(3);
  EXPECT_EQ(ledger.session_received(), 0u);
  EXPECT_EQ(ledger.find(3), nullptr);
}
