#include "server/desktop/clipboard/ClipboardMonitor.h"

#include "base/Log.h"
#include "platform/FileURL.h"
#include "server/accounts/RemoteDevice.h"
#include "server/host/DesktopFixture.h"
#include "server/host/state/EventFeed.h"
#include "server/host/state/ScreenHost.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/video/stills/PNGEncoding.h"
#include "support/RouteCall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

namespace Type = platform::PasteboardType;

class ClipboardRoutesTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    folder = std::filesystem::temp_directory_path() / ("kelo-clip-routes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "sub");
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(logLock);
      logged.emplace_back(line);
    });
  }
  void TearDown() override {
    Log::setSink(nullptr);
    if (monitor) monitor->stop();
    std::filesystem::remove_all(folder);
    DesktopTest::TearDown();
  }
  void startMonitor() {
    monitor = std::make_shared<ClipboardMonitor>(desktop->virtualPasteboard(), [] {}, clock);
    monitor->start();
  }
  std::shared_ptr<CapturingTransport> call(const std::string& method, const std::string& path,
                                           const std::string& body = {},
                                           std::map<std::string, std::string> query = {}, bool paired = false) {
    HTTPRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    request.query = std::move(query);
    if (paired) request.remote = std::make_shared<RemoteDevice>();
    return callRoute(request);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    auto path = folder / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  bool wasLogged(const std::string& line) {
    std::lock_guard guard(logLock);
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }

  ManualClock clock{100.0, 1'700'000'000'000};
  std::shared_ptr<ClipboardMonitor> monitor;
  std::filesystem::path folder;
  std::mutex logLock;
  std::vector<std::string> logged;
};

TEST_F(ClipboardRoutesTest, BadRequestsAreRefusedInTheirWords) {
  std::string files21 = "[";
  for (int i = 0; i < 21; ++i) files21 += std::string(i ? "," : "") + "\"/nope" + std::to_string(i) + "\"";
  files21 += "]";
  struct Case {
    std::string method, path, body;
    std::map<std::string, std::string> query;
    bool paired;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/clipboard", "[1]", {}, false, 400, "body must be a JSON object"},
      {"POST", "/clipboard", "{", {}, false, 400, "body must be a JSON object"},
      {"POST", "/clipboard", R"({"text":"x","source":"bot"})", {}, false, 400, "source must be \"phone\" or \"agent\""},
      {"POST", "/clipboard", R"({"text":"x","source":"bot"})", {}, true, 200, ""},
      {"POST", "/clipboard", R"({"files":["/etc/hostname"]})", {}, true, 400, "body needs text (a string)"},
      {"POST", "/clipboard", R"({"text":""})", {}, false, 400, "text is empty"},
      {"POST", "/clipboard", R"({"text":")" + std::string(1'048'577, 'a') + "\"}", {}, false, 413,
       "text is too long (max 1048576 bytes)"},
      {"POST", "/clipboard", R"({"files":)" + files21 + "}", {}, false, 400, "at most 20 files"},
      {"POST", "/clipboard", R"({"files":["etc/hostname"]})", {}, false, 400,
       "etc/hostname is not an existing file or folder"},
      {"POST", "/clipboard", R"({"files":["/etc/hostname","/no/such"]})", {}, false, 400,
       "/no/such is not an existing file or folder"},
      {"POST", "/clipboard", R"({"text":5})", {}, false, 400, "body needs text (a string) or files (paths)"},
      {"POST", "/clipboard", R"({"files":[]})", {}, false, 400, "body needs text (a string) or files (paths)"},
      {"POST", "/clipboard", R"({"files":["/etc/hostname",3]})", {}, false, 400,
       "body needs text (a string) or files (paths)"},
      {"GET", "/clipboard/image", "", {}, false, 404, "the clipboard holds no image"},
      {"GET", "/clipboard/file", "", {}, false, 400, "index is required"},
      {"GET", "/clipboard/file", "", {{"index", "-1"}}, false, 400, "index is required"},
      {"GET", "/clipboard/file", "", {{"index", "x"}}, false, 400, "index must be an integer"},
      {"GET", "/clipboard/file", "", {{"index", "0"}}, false, 404, "the clipboard holds no files"},
  };
  for (const auto& c : cases) {
    desktop->virtualPasteboard().setItems({});
    auto reply = call(c.method, c.path, c.body, c.query, c.paired);
    EXPECT_EQ(reply->status(), c.status) << c.message;
    if (c.status != 200) {
      EXPECT_EQ(reply->json()["error"], c.message);
    }
  }
  // A stopped owner: what the clipboard holds is not known, which is no empty clipboard.
  desktop->virtualPasteboard().writeText("held back");
  desktop->virtualPasteboard().setSilent(true);
  for (const auto& [path, query] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {"/clipboard", {}}, {"/clipboard", {{"text", "0"}}}, {"/clipboard/image", {}}, {"/clipboard/file", {{"index", "0"}}}}) {
    auto reply = call("GET", path, "", query);
    EXPECT_EQ(reply->status(), 504) << path;
    EXPECT_EQ(reply->json()["error"], "the program that holds the clipboard did not hand it over") << path;
  }
  desktop->virtualPasteboard().setSilent(false);
  desktop->virtualSession().setLoggedIn(false);
  for (const char* path : {"/clipboard", "/clipboard/image", "/clipboard/file"}) {
    auto reply = call("GET", path);
    EXPECT_EQ(reply->status(), 503);
    EXPECT_EQ(reply->json()["error"], "this account has no graphical login session, so it has no clipboard");
  }
}

TEST_F(ClipboardRoutesTest, WrittenTextComesBackAttributed) {
  startMonitor();
  auto reply = call("POST", "/clipboard", R"({"text":"h\u00e9llo"})");
  ASSERT_EQ(reply->status(), 200);
  Json json = reply->json();
  EXPECT_EQ(json["kind"], "text");
  EXPECT_EQ(json["text"], "h\u00e9llo");
  EXPECT_EQ(json["preview"], "h\u00e9llo");
  EXPECT_EQ(json["size"], 6);
  EXPECT_EQ(json["source"], "phone");
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["changeCount"], desktop->virtualPasteboard().changeCount());
  EXPECT_TRUE(wasLogged("clipboard: 6 bytes of text from the phone"));
  EXPECT_EQ(monitor->latest()->source, "phone");

  // A paired device's "agent" is written for the phone.
  json = call("POST", "/clipboard", R"({"text":"t","source":"agent"})", {}, true)->json();
  EXPECT_EQ(json["source"], "phone");

  json = call("POST", "/clipboard", R"({"text":"both","files":["/etc/hostname"]})")->json();
  EXPECT_EQ(json["kind"], "text");

  EXPECT_FALSE(call("GET", "/clipboard", "", {{"text", "0"}})->json().contains("text"));
  EXPECT_EQ(call("GET", "/clipboard")->json()["text"], "both");
}

TEST_F(ClipboardRoutesTest, WithoutAMonitorNothingIsAttributed) {
  auto json = call("POST", "/clipboard", R"({"text":"x","source":"agent"})")->json();
  EXPECT_FALSE(json.contains("source"));
}

TEST_F(ClipboardRoutesTest, CopiedFilesDownloadOneByOne) {
  startMonitor();
  std::vector<ScreenHost::ClipboardReceipt> receipts;
  ScreenHost::setOnClipboardReceived([&](const ScreenHost::ClipboardReceipt& r) { receipts.push_back(r); });
  std::string spaced = file("a b.txt", "spaced bytes");
  std::string empty = file("empty", "");
  std::string gone = file("gone", "x");
  std::string body = R"({"source":"agent","files":[")" + spaced + R"(",")" + (folder / "sub").string() + R"(",")" +
                     empty + R"(",")" + gone + R"("]})";
  auto reply = call("POST", "/clipboard", body);
  ScreenHost::setOnClipboardReceived(nullptr);
  ASSERT_EQ(reply->status(), 200) << reply->body();
  Json json = reply->json();
  EXPECT_EQ(json["kind"], "files");
  EXPECT_EQ(json["source"], "agent");
  EXPECT_EQ(json["preview"], "a b.txt, sub, empty, gone");
  EXPECT_TRUE(wasLogged("clipboard: 4 file(s) from the agent: a b.txt, sub, empty, gone"));
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].names.size(), 4u);
  EXPECT_EQ(receipts[0].source, "agent");

  reply = call("GET", "/clipboard/file", "", {{"index", "0"}});
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->body(), "spaced bytes");
  EXPECT_EQ(reply->header("Content-Type"), "text/plain");
  EXPECT_EQ(reply->header("Content-Length"), "12");
  EXPECT_EQ(reply->header("Content-Disposition"), "attachment; filename*=UTF-8''a%20b%2Etxt");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_EQ(reply->header("Cache-Control"), "no-store");
  EXPECT_EQ(reply->header("X-Clipboard-Change-Count"), std::to_string(json["changeCount"].get<int64_t>()));

  reply = call("GET", "/clipboard/file", "", {{"index", "1"}});
  EXPECT_EQ(reply->status(), 400);
  EXPECT_EQ(reply->json()["error"], "sub is a folder; copy its contents");
  reply = call("GET", "/clipboard/file", "", {{"index", "2"}});
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->header("Content-Length"), "0");
  EXPECT_EQ(reply->body(), "");
  std::filesystem::remove(gone);
  reply = call("GET", "/clipboard/file", "", {{"index", "3"}});
  EXPECT_EQ(reply->status(), 404);
  EXPECT_EQ(reply->json()["error"], "gone is no longer there");
  reply = call("GET", "/clipboard/file", "", {{"index", "4"}});
  EXPECT_EQ(reply->json()["error"], "no file 4 on the clipboard");
}

TEST_F(ClipboardRoutesTest, TheFileIndexReachesBeyondTheListedTwenty) {
  std::vector<platform::PasteboardItem> items;
  for (int i = 0; i < 25; ++i) {
    platform::PasteboardItem item;
    item.put(Type::fileURL, platform::FileURL::fromPath(file("n" + std::to_string(i), std::to_string(i))));
    items.push_back(item);
  }
  desktop->virtualPasteboard().setItems(items);
  auto reply = call("GET", "/clipboard/file", "", {{"index", "24"}});
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->body(), "24");
}

TEST_F(ClipboardRoutesTest, OneImageFileIsAlsoOfferedAsImage) {
  std::string rgba(4 * 4 * 4, '\x7f');
  std::string png = *encodePNG(rgba, 4, 4);
  std::string photo = file("photo.JPG", "jpeg bytes");
  std::string picture = file("p.png", png);
  call("POST", "/clipboard", R"({"files":[")" + photo + R"("]})");
  auto items = desktop->virtualPasteboard().items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_NE(items[0].find(Type::jpeg), nullptr);
  EXPECT_EQ(*items[0].find(Type::jpeg), "jpeg bytes");

  call("POST", "/clipboard", R"({"files":[")" + photo + R"(",")" + picture + R"("]})");
  for (const auto& item : desktop->virtualPasteboard().items()) EXPECT_EQ(item.types.size(), 1u);

  // An image file too big to read whole goes as its URL only (a sparse file costs no disk).
  std::string huge = file("huge.png", "");
  std::filesystem::resize_file(huge, Clipboard::maxImageFileBytes + 1);
  EXPECT_EQ(call("POST", "/clipboard", R"({"files":[")" + huge + R"("]})")->status(), 200);
  items = desktop->virtualPasteboard().items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].types, std::vector<std::string>{Type::fileURL});

  // An image on the clipboard by itself is handed out as its PNG.
  platform::PasteboardItem image;
  image.put(Type::png, png);
  desktop->virtualPasteboard().setItems({image});
  startMonitor();
  auto reply = call("GET", "/clipboard/image");
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->header("Content-Type"), "image/png");
  EXPECT_EQ(reply->body(), png);
  EXPECT_EQ(call("GET", "/clipboard")->json()["kind"], "image");
}

TEST_F(ClipboardRoutesTest, TheEventFeedSendsEachNewContentOnce) {
  auto tracker = std::make_shared<ScreenStateTracker>(clock);
  tracker->setInputs([] { return ScreenStateInputs{true, true, 1, ConsoleState{false}}; });
  tracker->start();
  EventFeed before(*tracker, 15);
  before.open(clock.now());
  startMonitor();
  EventFeed after(*tracker, 15);
  auto first = after.open(clock.now());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find("\"type\":\"state\""), std::string::npos);
  EXPECT_EQ(first[1], Clipboard::eventLine(*monitor->latest()));

  call("POST", "/clipboard", R"({"text":"new","source":"agent"})");
  auto lines = before.next(true, clock.now());
  ASSERT_EQ(lines.size(), 1u);
  Json line = parseJson(lines[0]);
  EXPECT_EQ(line["type"], "clipboard");
  EXPECT_EQ(line["source"], "agent");
  EXPECT_EQ(line["preview"], "new");
  EXPECT_FALSE(line.contains("text"));
  EXPECT_TRUE(before.next(true, clock.now()).empty());
  tracker->stop();
}

}  // namespace
}  // namespace kelo
