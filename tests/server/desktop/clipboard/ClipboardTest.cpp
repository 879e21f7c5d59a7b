#include "server/desktop/clipboard/Clipboard.h"
#include "server/desktop/clipboard/ClipboardMonitor.h"

#include "base/async/Clock.h"
#include "platform/FileURL.h"
#include "platform/virtual/VirtualPasteboard.h"
#include "server/video/stills/PNGEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

using platform::PasteboardItem;
namespace Type = platform::PasteboardType;

PasteboardItem item(std::initializer_list<std::pair<const char*, std::string>> entries) {
  PasteboardItem out;
  for (const auto& [type, bytes] : entries) out.put(type, bytes);
  return out;
}

std::string redPNG(int width, int height) {
  std::string rgba;
  for (int i = 0; i < width * height; ++i) rgba += std::string("\xff\x00\x00\xff", 4);
  return *encodePNG(rgba, width, height);
}

class ClipboardReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("kelo-clipboard-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "sub");
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string file(const std::string& name, size_t size) {
    auto path = folder / name;
    std::ofstream(path) << std::string(size, 'x');
    return platform::FileURL::fromPath(path.string());
  }
  ClipboardItem read(bool text = true) { return Clipboard::read(pasteboard, text, nullptr); }

  std::filesystem::path folder;
  platform::VirtualPasteboard pasteboard;
};

TEST_F(ClipboardReadTest, EmptyAndUnknownContent) {
  auto empty = read();
  EXPECT_EQ(empty.kind, ClipboardKind::empty);
  Json summary = empty.summaryJSON();
  EXPECT_EQ(summary.size(), 5u);
  EXPECT_TRUE(summary["size"].is_null());
  EXPECT_EQ(summary["preview"], "");

  PasteboardItem unknown;
  unknown.types = {"com.example.private"};
  pasteboard.setItems({unknown});
  EXPECT_EQ(read().kind, ClipboardKind::other);
}

TEST_F(ClipboardReadTest, ConcealedWinsOverEverything) {
  for (const char* marker : {Type::concealed, Type::transient}) {
    PasteboardItem secret = item({{Type::string, "hunter2"}});
    secret.types.push_back(marker);
    pasteboard.setItems({item({{Type::string, "x"}}), secret});
    auto reading = read();
    EXPECT_EQ(reading.kind, ClipboardKind::concealed);
    EXPECT_EQ(reading.preview, "");
    EXPECT_FALSE(reading.size);
    EXPECT_FALSE(reading.text);
  }
}

TEST_F(ClipboardReadTest, TextWithItsSizeAndCut) {
  pasteboard.setItems({item({{Type::string, "h\u00e9llo"}})});
  auto reading = read();
  EXPECT_EQ(reading.kind, ClipboardKind::text);
  EXPECT_EQ(reading.size, 6);
  EXPECT_EQ(reading.text, "h\u00e9llo");
  EXPECT_FALSE(read(false).text);

  pasteboard.setItems({item({{Type::string, std::string(Clipboard::maxTextBytes + 1, 'a')}})});
  reading = read();
  EXPECT_EQ(reading.text->size(), Clipboard::maxTextBytes);
  EXPECT_TRUE(reading.truncated);
  EXPECT_EQ(reading.json()["truncated"], true);
  EXPECT_EQ(reading.size, static_cast<int64_t>(Clipboard::maxTextBytes + 1));
}

TEST(Clipboard, ClipTextDropsACharacterThatStraddlesTheLimit) {
  std::string text = std::string(Clipboard::maxTextBytes - 1, 'a') + "\u00e9";
  auto [cut, truncated] = Clipboard::clipText(text, Clipboard::maxTextBytes);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(cut.size(), Clipboard::maxTextBytes - 1);
  EXPECT_EQ(Clipboard::clipText("e\u0301", 2), std::make_pair(std::string(), true));
  EXPECT_EQ(Clipboard::clipText("abc", 3), std::make_pair(std::string("abc"), false));
}

TEST(Clipboard, Previews) {
  struct Case {
    std::string text;
    std::string preview;
  } cases[] = {
      {"a\r\nb", "a\u23CE b"},
      {"first\n\n   \tsecond  ", "first\u23CE second"},
      {"  \n \n", ""},
      {"x\u2028y\u0085z", "x\u23CE y\u23CE z"},
      {std::string(2000, 'q'), std::string(159, 'q') + "\u2026"},
      {std::string(160, 'q'), std::string(160, 'q')},
  };
  for (const auto& c : cases) EXPECT_EQ(Clipboard::preview(c.text), c.preview) << c.text.substr(0, 20);
}

TEST_F(ClipboardReadTest, FilesListTwentyAndSumAll) {
  std::vector<PasteboardItem> items;
  for (int i = 0; i < 25; ++i) items.push_back(item({{Type::fileURL, file("f" + std::to_string(i), 10)}}));
  items.push_back(item({{Type::fileURL, platform::FileURL::fromPath((folder / "sub").string(), true)}}));
  pasteboard.setItems(items);
  auto reading = read();
  EXPECT_EQ(reading.kind, ClipboardKind::files);
  ASSERT_EQ(reading.files->size(), 20u);
  EXPECT_EQ(reading.moreFiles, 6);
  EXPECT_EQ(reading.size, 250);
  EXPECT_EQ(reading.fileURLs.size(), 26u);
  EXPECT_EQ(reading.preview.rfind("f0, f1, f2", 0), 0u);

  pasteboard.setItems({item({{Type::fileURL, platform::FileURL::fromPath((folder / "sub").string(), true)}}),
                       item({{Type::fileURL, file("plain", 3)}})});
  reading = read();
  Json line = parseJson(Clipboard::eventLine(reading));
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "changeCount", "files", "kind", "preview", "size", "type"}));
  EXPECT_EQ(line["files"][0], (Json{{"name", "sub"}, {"size", nullptr}, {"dir", true}}));
  EXPECT_EQ(line["preview"], "sub, plain");
  EXPECT_EQ(line["size"], 3);

  pasteboard.setItems({item({{Type::fileURL, platform::FileURL::fromPath((folder / "sub").string(), true)}})});
  EXPECT_FALSE(read().size);
}

TEST_F(ClipboardReadTest, FilesWinOverImagesAndImagesOverText) {
  std::string png = redPNG(3, 2);
  pasteboard.setItems({item({{Type::fileURL, file("a.png", 5)}, {Type::png, png}})});
  EXPECT_EQ(read().kind, ClipboardKind::files);

  pasteboard.setItems({item({{Type::png, png}, {Type::string, "caption"}})});
  auto reading = read();
  EXPECT_EQ(reading.kind, ClipboardKind::image);
  EXPECT_EQ(reading.width, 3);
  EXPECT_EQ(reading.height, 2);
  EXPECT_EQ(reading.size, static_cast<int64_t>(png.size()));
  EXPECT_EQ(Clipboard::pngData(pasteboard)->data, png);

  // Another image form loses to text, and wins without it.
  pasteboard.setItems({item({{Type::jpeg, "4x4 #ff0000"}, {Type::string, "caption"}})});
  EXPECT_EQ(read().kind, ClipboardKind::text);
  pasteboard.setItems({item({{Type::jpeg, "4x4 #ff0000"}})});
  reading = read();
  EXPECT_EQ(reading.kind, ClipboardKind::image);
  EXPECT_EQ(reading.width, 4);

  // Bytes under the PNG type that are no PNG fall through to text.
  pasteboard.setItems({item({{Type::png, "not a png"}, {Type::string, "t"}})});
  EXPECT_EQ(read().kind, ClipboardKind::text);
}

TEST(Clipboard, MediaAndImageTypes) {
  EXPECT_EQ(Clipboard::mimeType("file:///tmp/a%20b.txt"), "text/plain");
  EXPECT_EQ(Clipboard::mimeType("file:///etc/hostname"), "application/octet-stream");
  EXPECT_EQ(Clipboard::mimeType("file:///x/p.PNG"), "image/png");
  EXPECT_EQ(Clipboard::imageType("JPG"), std::string(Type::jpeg));
  EXPECT_EQ(Clipboard::imageType("heic"), std::string(Type::heic));
  EXPECT_EQ(Clipboard::imageType("txt"), std::nullopt);
}

class ClipboardMonitorTest : public ::testing::Test {
 protected:
  ManualClock clock{100.0, 1'700'000'000'000};
  platform::VirtualPasteboard pasteboard;
  int changes = 0;
  std::shared_ptr<ClipboardMonitor> monitor =
      std::make_shared<ClipboardMonitor>(pasteboard, [this] { ++changes; }, clock);
};

TEST_F(ClipboardMonitorTest, PollsReadOnlyWhenTheCountMoved) {
  monitor->start();
  EXPECT_EQ(ClipboardMonitor::current(), monitor);
  EXPECT_EQ(changes, 1);  // the first poll reads whatever is there
  EXPECT_EQ(monitor->latest()->kind, ClipboardKind::empty);
  monitor->poll();
  clock.advance(0.5);
  EXPECT_EQ(changes, 1);
  pasteboard.setItems({item({{Type::string, "new"}})});
  clock.advance(0.5);
  monitor->poll();
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(monitor->latest()->kind, ClipboardKind::text);
  EXPECT_FALSE(monitor->latest()->text);
  monitor->stop();
  EXPECT_EQ(ClipboardMonitor::current(), nullptr);
}

TEST_F(ClipboardMonitorTest, ASilentOwnerIsAskedAgainAndNeverReadAsEmpty) {
  pasteboard.setItems({item({{Type::string, "before"}})});
  monitor->start();
  ASSERT_EQ(changes, 1);
  pasteboard.setItems({item({{Type::string, "held back"}})});
  pasteboard.setSilent(true);
  monitor->poll();
  monitor->poll();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(monitor->latest()->preview, "before");
  pasteboard.setSilent(false);
  monitor->poll();  // the same change count, read now that its owner answers
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(monitor->latest()->preview, "held back");
  monitor->stop();
}

TEST_F(ClipboardMonitorTest, OwnWritesAreAttributedForTheLastEight) {
  int64_t count = pasteboard.writeText("mine");
  clock.advance(1.25);
  const auto written = static_cast<double>(clock.wallMillis());
  monitor->noteOwnWrite(count, "agent");
  clock.advance(9);
  auto reading = Clipboard::read(pasteboard, true, monitor.get());
  EXPECT_EQ(reading.source, "agent");
  EXPECT_EQ(reading.at, written);
  for (int i = 0; i < 8; ++i) monitor->noteOwnWrite(pasteboard.writeText("more"), "phone");
  EXPECT_EQ(monitor->ownSource(count), std::nullopt);
  EXPECT_EQ(Clipboard::read(pasteboard, false, monitor.get()).source, "phone");
}

TEST_F(ClipboardMonitorTest, StopOfAnotherMonitorLeavesTheCurrentOne) {
  monitor->start();
  auto other = std::make_shared<ClipboardMonitor>(pasteboard, nullptr, clock);
  other->stop();
  EXPECT_EQ(ClipboardMonitor::current(), monitor);
  monitor->stop();
}

}  // namespace
}  // namespace kelo
