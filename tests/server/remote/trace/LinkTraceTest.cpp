#include "server/remote/trace/LinkTrace.h"

#include "server/accounts/RemoteIdentity.h"
#include "server/remote/LinkServer.h"

#include "base/system/PrivateFile.h"
#include "support/StopAndWait.h"
#include "support/TempFolder.h"
#include "support/WatchedLog.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace kelo {
namespace {

namespace fs = std::filesystem;

TEST(LinkTraceLabel, KeepsLettersMarksAndNumbersOfAnyScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"Living room / iPad", "Living-room---iPad"},
      {"Ann's iPhone 15", "Ann-s-iPhone-15"},
      {"Zo\u00eb \u65e5\u672c\u0663", "Zo\u00eb-\u65e5\u672c\u0663"},
      {std::string(60, 'x'), std::string(40, 'x')},
  };
  for (auto& [name, label] : cases) EXPECT_EQ(LinkTrace::label(name), label) << name;
}

struct LinkTraceTest : ::testing::Test {
  TempFolder home{"kelo-trace"};
  std::string folder = (home.path / "traces").string();
  ManualClock clock{1000.0, 1'798'000'000'000};

  // Every line handed over so far is in the file once the trace is gone.
  static std::vector<Json> lines(const std::string& path) {
    std::vector<Json> out;
    std::istringstream text(readFile(path));
    for (std::string line; std::getline(text, line);) out.push_back(parseJson(line));
    return out;
  }
};

TEST_F(LinkTraceTest, ATraceOpensWithItsSessionLineInAPrivateFile) {
  std::string path;
  {
    auto trace = LinkTrace::open(folder, "Test Phone", {{"device", "Test Phone"}, {"pid", 7}}, clock);
    ASSERT_TRUE(trace);
    path = trace->path();
    auto second = LinkTrace::open(folder, "Test Phone", Json::object(), clock);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path(), path.substr(0, path.size() - 6) + "-2.jsonl");
    trace->write("rate", {{"targetBps", 1000}, {"t", "mine"}}, 1234.56789);
    trace->write("bad", {{"x", std::nan("")}});
    trace->write("end", {{"records", trace->records()}});
  }
  EXPECT_EQ(fs::path(path).filename().string(), LinkTrace::fileName(1'798'000'000'000, "Test-Phone"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto got = lines(path);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Json{{"t", "session"}, {"at", 1'000'000.0}, {"device", "Test Phone"}, {"pid", 7},
                          {"wallMs", 1'798'000'000'000}}));
  EXPECT_EQ(got[1], (Json{{"t", "rate"}, {"at", 1234.568}, {"targetBps", 1000}}));
  // The NaN record left neither a line nor a count.
  EXPECT_EQ(got[2]["records"], 2);
}

TEST_F(LinkTraceTest, PruningRemovesOnlyTheOldestOwnFilesBeyondTheBudget) {
  fs::create_directories(folder);
  auto make = [&](const std::string& name, uint64_t bytes, time_t modified) {
    std::string path = folder + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    timespec times[2] = {{modified, 0}, {modified, 0}};
    ::futimens(fd, times);
    ::close(fd);
  };
  const uint64_t gib = 1ull << 30;
  make("20260101-000000-Old.jsonl", gib, 100);
  make("20260102-000000-Older-Name.jsonl", gib, 50);
  make("20260103-000000-New.jsonl", gib, 200);
  make("notes.jsonl", gib, 10);
  fs::create_symlink("notes.jsonl", folder + "/20250101-000000-Link.jsonl");

  LinkTrace::prune(folder, LinkTrace::folderBudget);
  EXPECT_FALSE(fs::exists(folder + "/20260102-000000-Older-Name.jsonl"));
  EXPECT_TRUE(fs::exists(folder + "/20260101-000000-Old.jsonl"));
  EXPECT_TRUE(fs::exists(folder + "/20260103-000000-New.jsonl"));
  EXPECT_TRUE(fs::exists(folder + "/notes.jsonl"));
  EXPECT_TRUE(fs::is_symlink(folder + "/20250101-000000-Link.jsonl"));
}

TEST_F(LinkTraceTest, APhoneReportIsSplitIntoItsRecords) {
  std::string path;
  {
    auto trace = LinkTrace::open(folder, "Phone", Json::object(), clock);
    ASSERT_TRUE(trace);
    path = trace->path();
    trace->tracePhone({{"t", "report"}, {"id", 3},
                       {"report", {{"t", "x"}, {"fps", 60}, {"rx", {{{"frame", 1}}, 5, {{"frame", 2}}}},
                                   {"frames", {{{"decodeMs", 4}}}}}}});
    trace->tracePhone({{"t", "report"}, {"report", "nothing"}});
    trace->tracePhone({{"t", "report"}, {"report", {{"rx", {{{"big", std::string(70'000, 'a')}}}}}}});
  }
  auto got = lines(path);
  ASSERT_EQ(got.size(), 7u);
  double at = 1'000'000.0;
  EXPECT_EQ(got[1], (Json{{"t", "phone"}, {"at", at}, {"fps", 60}, {"stream", 3}}));
  EXPECT_EQ(got[2], (Json{{"t", "rx"}, {"at", at}, {"frame", 1}}));
  EXPECT_EQ(got[3], (Json{{"t", "rx"}, {"at", at}, {"frame", 2}}));
  EXPECT_EQ(got[4], (Json{{"t", "ph"}, {"at", at}, {"decodeMs", 4}}));
  EXPECT_EQ(got[5], (Json{{"t", "phone"}, {"at", at}, {"stream", nullptr}}));
  // The oversized receive trace is dropped; its report still counts.
  EXPECT_EQ(got[6], (Json{{"t", "phone"}, {"at", at}, {"stream", nullptr}}));
}

TEST_F(LinkTraceTest, AFolderThatCannotBeMadeGivesNoTrace) {
  WatchedLog log;
  { std::ofstream(home.path / "file") << "x"; }
  EXPECT_EQ(LinkTrace::open((home.path / "file" / "traces").string(), "Phone", Json::object(), clock), nullptr);
  EXPECT_EQ(log.count("link trace: cannot create " + (home.path / "file").string()), 1u);
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

using namespace kk_link_ffi;

// A paired phone's session through a listener that traces.
TEST_F(LinkTraceTest, ASessionIsTracedFromItsSessionLineToItsEnd) {
  WatchedLog log;
  RemoteDevices devices{(home.path / "devices.json").string(), clock};
  RemoteIdentity identity = RemoteIdentity::loadOrCreate(home.path.string());
  LinkOptions options;
  options.port = 0;
  options.rtc = false;
  options.bindAddresses = {"127.0.0.1"};
  options.portMapping = false;
  options.traceDirectory = folder;
  auto server = std::make_shared<LinkServer>(options, LinkServer::Mode{&devices, nullptr},
                                             LinkServerIdentity{"server-1", "Test Mac", identity.signingKey},
                                             home.path.string(), clock);
  server->start();
  ASSERT_TRUE(log.waitFor("link: listening on udp port "));
  auto status = *server->statusJSON();
  EndpointConfig c;
  c.role = Role::client;
  c.secretKey = generateLinkKey();
  c.bindIps = {"127.0.0.1"};
  auto phone = bindEndpoint(c);
  DialTarget target{status["id"], {}, {"127.0.0.1:" + std::to_string(status["port"].get<int>())}};
  auto code = devices.startPairing().code;
  auto session = phone->dial(target, Hello{"pair " + code, {"phone-trace-1", "Test Phone"}, {"t", "1"}, {}}, 5000);
  ASSERT_TRUE(log.waitFor("Test Phone: trace " + folder + "/"));

  std::string path = folder + "/";
  for (auto& entry : fs::directory_iterator(folder)) path = entry.path().string();
  auto has = [&](const std::string& kind) {
    for (auto& line : lines(path))
      if (line["t"] == kind) return true;
    return false;
  };
  // The loop's ticks are on the test's clock; each turn moves it one tick on.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!has("stats") && std::chrono::steady_clock::now() < until) clock.advance(LinkTrace::tick);
  EXPECT_TRUE(has("stats"));
  session->close(0, "done");
  phone->close();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!has("end") && std::chrono::steady_clock::now() < until) clock.advance(LinkTrace::tick);
  EXPECT_TRUE(testing::stopAndWait(*server));

  auto got = lines(path);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front()["t"], "session");
  EXPECT_EQ(got.front()["deviceId"], "phone-trace-1");
  EXPECT_EQ(got.front()["path"], "lan");
  EXPECT_EQ(got[1]["t"], "clock");
  EXPECT_EQ(got.back()["t"], "end");
  EXPECT_EQ(got.back()["records"], static_cast<int64_t>(got.size()) - 1);
  EXPECT_EQ(fs::path(path).filename().string().find("-Test-Phone.jsonl"), 15u);
}

}  // namespace
}  // namespace kelo
