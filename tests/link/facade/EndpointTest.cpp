#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <time.h>

#include "Loopback.h"

namespace kk_link_ffi {
namespace {

using test::loopbackConfig;

LinkError bindError(const EndpointConfig& c) {
  try {
    auto ep = bindEndpoint(c);
    ep->close();
  } catch (const LinkError& e) {
    return e;
  }
  return LinkError(ErrorKind::Internal, "bound");
}

TEST(FacadeEndpoint, ConfigurationFaultsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(EndpointConfig&)> change;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"short key", [](EndpointConfig& c) { c.secretKey.resize(31); }, ErrorKind::InvalidArgument,
       "a link key is 32 bytes, not 31"},
      {"empty key", [](EndpointConfig& c) { c.secretKey.clear(); }, ErrorKind::InvalidArgument,
       "a link key is 32 bytes, not 0"},
      {"first bad bind address", [](EndpointConfig& c) { c.bindIps = {"192.168.1.10", "nope", "x"}; },
       ErrorKind::InvalidArgument, "bind_ips: nope is not an IP address"},
      {"bind before exempt",
       [](EndpointConfig& c) {
         c.bindIps = {"nope"};
         c.guard = GuardSettings{};
         c.guard->exempt = {"bad"};
       },
       ErrorKind::InvalidArgument, "bind_ips: nope is not an IP address"},
      {"bad exempt",
       [](EndpointConfig& c) {
         c.guard = GuardSettings{};
         c.guard->exempt = {"10.0.0.1", "bad"};
       },
       ErrorKind::InvalidArgument, "guard exempt: bad is not an IP address"},
  };
  for (const auto& c : cases) {
    EndpointConfig config = loopbackConfig(Role::server);
    c.change(config);
    LinkError e = bindError(config);
    EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    EXPECT_EQ(e.message(), c.message) << c.name;
  }
  EndpointConfig relay = loopbackConfig(Role::client);
  relay.relays = {"::not a url::"};
  LinkError e = bindError(relay);
  EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << e.what();
  EXPECT_EQ(e.message().rfind("relay ::not a url::: ", 0), 0u) << e.message();
}

TEST(FacadeEndpoint, PortZeroGetsOneForEachPath) {
  EndpointConfig c = loopbackConfig(Role::server);
  c.rtcPort = 0;
  auto ep = bindEndpoint(c);
  EXPECT_NE(ep->port(), 0);
  ASSERT_TRUE(ep->rtcPort());
  EXPECT_NE(*ep->rtcPort(), 0);
  EXPECT_TRUE(ep->addRtcExternalAddr("203.0.113.5:" + std::to_string(*ep->rtcPort())));
  EXPECT_TRUE(ep->removeRtcExternalAddr("203.0.113.5:" + std::to_string(*ep->rtcPort())));
  EXPECT_FALSE(ep->removeRtcExternalAddr("203.0.113.5:" + std::to_string(*ep->rtcPort())));
  EXPECT_EQ(ep->id().size(), 64u);
  AddrInfo info = ep->addrInfo();
  EXPECT_EQ(info.id, ep->id());
  EXPECT_TRUE(info.relays.empty());
  ASSERT_EQ(info.direct.size(), 1u);
  EXPECT_EQ(info.direct[0], "127.0.0.1:" + std::to_string(ep->port()));
  ep->close();
}

// A sink that throws loses its line; the thread that logged goes on.
class ThrowingSink : public LogSink {
 public:
  std::atomic<int> calls{0};
  void log(LogLevel, const std::string&) override {
    calls++;
    throw std::runtime_error("sink down");
  }
};

TEST(FacadeEndpoint, AThrowingLogSinkIsDropped) {
  auto sink = std::make_shared<ThrowingSink>();
  setLogSink(sink);
  EndpointConfig c = loopbackConfig(Role::client);
  c.rtcPort = 0;
  auto ep = bindEndpoint(c);
  setLogSink(nullptr);
  EXPECT_GE(sink->calls.load(), 1);
  EXPECT_TRUE(ep->rtcPort());
  ep->close();
}

TEST(FacadeEndpoint, ATakenRtcPortGivesWayToAnother) {
  EndpointConfig first = loopbackConfig(Role::server);
  first.rtcPort = 0;
  auto holder = bindEndpoint(first);
  auto sink = std::make_shared<test::CapturedLog>();
  setLogSink(sink);
  EndpointConfig c = loopbackConfig(Role::client);
  c.rtcPort = holder->rtcPort();
  auto ep = bindEndpoint(c);
  setLogSink(nullptr);
  ASSERT_TRUE(ep->rtcPort());
  EXPECT_NE(*ep->rtcPort(), *holder->rtcPort());
  EXPECT_TRUE(sink->has(LogLevel::warn, "; rtc on another port"));
  ep->close();
  holder->close();
}

TEST(FacadeEndpoint, AddressArgumentsAreIpAndPort) {
  auto ep = bindEndpoint(loopbackConfig(Role::server));
  for (std::string bad : {"1.2.3.4", "host.example:47820", "[::1]", "1.2.3.4:x", ""}) {
    for (auto op : {0, 1, 2, 3}) {
      try {
        if (op == 0) ep->addExternalAddr(bad);
        if (op == 1) ep->removeExternalAddr(bad);
        if (op == 2) ep->addRtcExternalAddr(bad);
        if (op == 3) ep->removeRtcExternalAddr(bad);
        ADD_FAILURE() << bad << " op " << op;
      } catch (const LinkError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(e.message(), bad + " is not ip:port");
      }
    }
  }
  EXPECT_EQ(ep->addrInfo().direct.size(), 1u);
  // No WebRTC hub: nothing is taken as a WebRTC candidate.
  EXPECT_FALSE(ep->addRtcExternalAddr("192.0.2.7:47820"));
  EXPECT_FALSE(ep->removeRtcExternalAddr("192.0.2.7:47820"));
  ep->close();
}

// Keeps every reported address record.
class Addrs : public AddrObserver {
 public:
  void onAddr(AddrInfo info) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(info));
    cv_.notify_all();
  }
  // Waits (bounded) for the n-th report.
  std::optional<AddrInfo> nth(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
    if (seen_.size() < n) return std::nullopt;
    return seen_[n - 1];
  }
  // Waits (bounded) until the newest report's direct addresses are `direct`: changes that come
  // close together may reach the watch as one.
  bool reaches(const std::vector<std::string>& direct) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !seen_.empty() && seen_.back().direct == direct; });
  }
  std::vector<AddrInfo> all() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<AddrInfo> seen_;
};

TEST(FacadeEndpoint, ExternalAddressesJoinTheDirectOnesAndTheWatchReportsThem) {
  auto ep = bindEndpoint(loopbackConfig(Role::server));
  auto addrs = std::make_shared<Addrs>();
  ep->watchAddr(addrs);
  auto first = addrs->nth(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->direct, ep->addrInfo().direct);

  ep->addExternalAddr("192.0.2.7:47820");
  ep->addExternalAddr("192.0.2.7:47820");  // already there: no change
  ep->addExternalAddr("[2001:db8::7]:47820");
  auto direct = ep->addrInfo().direct;
  ASSERT_EQ(direct.size(), 3u);
  EXPECT_EQ(direct[1], "192.0.2.7:47820");
  EXPECT_EQ(direct[2], "[2001:db8::7]:47820");
  EXPECT_TRUE(addrs->reaches(direct));

  EXPECT_TRUE(ep->removeExternalAddr("192.0.2.7:47820"));
  EXPECT_FALSE(ep->removeExternalAddr("192.0.2.7:47820"));
  EXPECT_TRUE(addrs->reaches({direct[0], direct[2]}));
  ep->networkChanged(std::nullopt);
  ep->close();
  EXPECT_FALSE(ep->removeExternalAddr("[2001:db8::7]:47820"));
  ep->addExternalAddr("198.51.100.1:1");
  // No report repeats the one before it, and none comes after the close.
  auto all = addrs->all();
  for (size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i], all[i - 1]);
  for (const auto& a : all) EXPECT_EQ(std::find(a.direct.begin(), a.direct.end(), "198.51.100.1:1"), a.direct.end());
  ep->close();  // a second close finds nothing to do
}

// A change undone while the observer is busy reaches the watch as one wake-up that finds the
// value already reported: the watch sleeps on until the next change rather than spin.
TEST(FacadeEndpoint, AChangeUndoneBeforeTheWatchLooksLeavesItAsleep) {
  struct Held : AddrObserver {
    std::mutex mutex;
    std::condition_variable cv;
    bool go = false;
    int reports = 0;
    void onAddr(AddrInfo) override {
      std::unique_lock lock(mutex);
      ++reports;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    }
    bool waitFor(int n) {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, std::chrono::seconds(5), [&] { return reports >= n; });
    }
  };
  auto ep = bindEndpoint(loopbackConfig(Role::server));
  auto held = std::make_shared<Held>();
  ep->watchAddr(held);
  ASSERT_TRUE(held->waitFor(1));
  ep->addExternalAddr("192.0.2.7:47820");
  EXPECT_TRUE(ep->removeExternalAddr("192.0.2.7:47820"));
  {
    std::lock_guard lock(held->mutex);
    held->go = true;
    held->cv.notify_all();
  }
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  // A spinning watch burns a whole core; an idle endpoint next to nothing.
  double before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LT(cpu() - before, 0.15);
  ep->addExternalAddr("192.0.2.8:47820");
  EXPECT_TRUE(held->waitFor(2));
  ep->close();
}

using FacadeEndpointLoopback = test::Loopback;

TEST_F(FacadeEndpointLoopback, NetworkChangeKeepsOrSetsTheInterfaceKind) {
  auto [c, s] = pair();
  EXPECT_EQ(s->stats().iface, Iface::other);
  server->networkChanged(std::nullopt);
  EXPECT_EQ(s->stats().iface, Iface::other);
  server->networkChanged(Iface::wired);
  EXPECT_EQ(s->stats().iface, Iface::wired);
  server->networkChanged(std::nullopt);
  EXPECT_EQ(s->stats().iface, Iface::wired);
  c->close(0, "");
}

TEST_F(FacadeEndpointLoopback, ListenOnlyOnceAndOnlyOnAServer) {
  auto auth = std::make_shared<test::ScriptedAuth>();
  struct Case {
    std::shared_ptr<LinkEndpoint> endpoint;
    ServerSettings settings;
    ErrorKind kind;
    std::string message;
  };
  ServerSettings plain{{"mac", "Mac", "linux"}, {}, std::nullopt, std::nullopt, false, std::nullopt, false};
  ServerSettings badKey = plain;
  badKey.identityKey = Bytes(96, '\x04');
  server->listen(plain, auth, nullptr);
  const Case cases[] = {
      {client, plain, ErrorKind::InvalidArgument, "only a server endpoint listens"},
      {server, plain, ErrorKind::InvalidArgument, "already listening"},
      {client, badKey, ErrorKind::Binding, ""},
  };
  for (const auto& c : cases) {
    try {
      c.endpoint->listen(c.settings, auth, nullptr);
      ADD_FAILURE() << c.message;
    } catch (const LinkError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

TEST_F(FacadeEndpointLoopback, AcceptAfterCloseGivesNone) {
  listen();
  server->close();
  EXPECT_EQ(listener->accept(), nullptr);
  EXPECT_EQ(listener->accept(), nullptr);
}

}  // namespace
}  // namespace kk_link_ffi
