#include "platform/x11/clipboard/X11Clipboard.h"

#include "support/ChildProcess.h"
#include "../XvfbFixture.h"
#include "platform/FileURL.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace kelo::platform {
namespace {

using kelo::ChildProcess;
using test::XvfbTest;

// Waits for what another X client does; bounded, for a real component.
bool eventually(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string randomBytes(size_t size) {
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

class X11ClipboardTest : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
    clipboard = std::make_unique<X11Clipboard>(name_);
    folder = std::filesystem::temp_directory_path() / ("kelo-x11clip-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    clipboard.reset();
    if (!folder.empty()) std::filesystem::remove_all(folder);
    XvfbTest::TearDown();
  }
  std::string paste(const std::string& target = {}) {
    std::vector<std::string> args{"xclip", "-o", "-selection", "clipboard"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    ChildProcess xclip(name_, args);
    return xclip.output();
  }
  // xclip owning the clipboard with these bytes until it is stopped.
  std::unique_ptr<ChildProcess> copy(const std::string& bytes, const std::string& target = {}) {
    int64_t before = clipboard->changeCount();
    std::vector<std::string> args{"xclip", "-quiet", "-selection", "clipboard"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    auto xclip = std::make_unique<ChildProcess>(name_, args);
    xclip->feed(bytes);
    EXPECT_TRUE(eventually([&] { return clipboard->changeCount() != before; }));
    return xclip;
  }

  std::unique_ptr<X11Clipboard> clipboard;
  std::filesystem::path folder;
};

TEST_F(X11ClipboardTest, WrittenTextIsServedToOtherClients) {
  int64_t before = clipboard->changeCount();
  int64_t count = clipboard->writeText("h\u00e9llo");
  EXPECT_EQ(count, before + 1);
  EXPECT_EQ(paste(), "h\u00e9llo");
  std::string targets = paste("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("TIMESTAMP"), std::string::npos);
  EXPECT_EQ(paste("STRING"), "h\xe9llo");
  EXPECT_EQ(clipboard->string(), "h\u00e9llo");
  // Our own take of the selection counted once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(clipboard->changeCount(), count);

  // A megabyte goes in pieces and arrives whole.
  std::string big;
  for (int i = 0; i < 1 << 20; ++i) big += static_cast<char>('a' + i % 26);
  clipboard->writeText(big);
  EXPECT_EQ(paste(), big);
}

TEST_F(X11ClipboardTest, WrittenFilesAndImagesAreServed) {
  PasteboardItem item;
  item.put(PasteboardType::fileURL, "file:///tmp/a%20b.png");
  item.put(PasteboardType::png, "png bytes");
  clipboard->writeItems({item});
  EXPECT_EQ(paste("text/uri-list"), "file:///tmp/a%20b.png\r\n");
  EXPECT_EQ(paste("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b.png");
  EXPECT_EQ(paste("image/png"), "png bytes");
}

TEST_F(X11ClipboardTest, ACopyByAnotherClientIsReadUntilItsOwnerGoes) {
  int64_t before = clipboard->changeCount();
  auto xclip = copy("copied text");
  EXPECT_GT(clipboard->changeCount(), before);
  EXPECT_EQ(clipboard->string(), "copied text");
  auto items = clipboard->items();
  ASSERT_EQ(items.size(), 1u);
  int64_t held = clipboard->changeCount();
  xclip->stop();
  ASSERT_TRUE(eventually([&] { return clipboard->changeCount() != held; }));
  EXPECT_TRUE(clipboard->items().empty());
  EXPECT_EQ(clipboard->string(), std::nullopt);
}

TEST_F(X11ClipboardTest, CopiedFilesImagesAndLargeValues) {
  auto files = copy("file://" + (folder / "a%20b.txt").string() + "\r\n", "text/uri-list");
  auto items = clipboard->items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_NE(items[0].find(PasteboardType::fileURL), nullptr);
  EXPECT_EQ(FileURL::toPath(*items[0].find(PasteboardType::fileURL)), (folder / "a b.txt").string());
  files->stop();

  // Large enough that the owner sends it in pieces.
  std::string png = "\x89PNG" + randomBytes(3 << 20);
  auto image = copy(png, "image/png");
  items = clipboard->items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_NE(items[0].find(PasteboardType::png), nullptr);
  EXPECT_EQ(*items[0].find(PasteboardType::png), png);
}

TEST_F(X11ClipboardTest, AStuckOwnerIsToldApartFromAnEmptyClipboard) {
  // An owner that never answers.
  Display* stuck = XOpenDisplay(name_.c_str());
  ASSERT_TRUE(stuck);
  Window window = XCreateSimpleWindow(stuck, DefaultRootWindow(stuck), 0, 0, 1, 1, 0, 0, 0);
  int64_t before = clipboard->changeCount();
  XSetSelectionOwner(stuck, XInternAtom(stuck, "CLIPBOARD", False), window, CurrentTime);
  XSync(stuck, False);
  ASSERT_TRUE(eventually([&] { return clipboard->changeCount() != before; }));
  auto started = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 2; ++attempt) {  // not remembered: each reading asks the owner again
    try {
      clipboard->items();
      ADD_FAILURE() << "a silent owner read as an answer";
    } catch (const PasteboardUnanswered& silent) {
      EXPECT_STREQ(silent.what(), "the program that holds the clipboard did not hand it over within 1 s");
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  // Our write still works: the stuck owner loses the selection.
  clipboard->writeText("after");
  EXPECT_EQ(paste(), "after");
  XCloseDisplay(stuck);
}

TEST(X11SelectionReader, ContentBecomesItems) {
  X11SelectionContent concealed{{"UTF8_STRING", "x-kde-passwordManagerHint"}, {{"UTF8_STRING", "pw"}}};
  EXPECT_TRUE(X11SelectionReader::wanted(concealed.targets).empty());
  auto items = X11SelectionReader::items(concealed);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].types, std::vector<std::string>{PasteboardType::concealed});

  X11SelectionContent both{{"text/uri-list", "x-special/gnome-copied-files", "image/jpeg", "STRING"}, {}};
  EXPECT_EQ(X11SelectionReader::wanted(both.targets),
            (std::vector<std::string>{"text/uri-list", "image/jpeg", "STRING"}));

  X11SelectionContent latin{{"STRING"}, {{"STRING", "caf\xe9"}}};
  EXPECT_EQ(X11SelectionReader::text(latin), "caf\u00e9");
  X11SelectionContent unknown{{"application/x-thing"}, {}};
  items = X11SelectionReader::items(unknown);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data.size(), 0u);
  EXPECT_TRUE(X11SelectionReader::items({}).empty());
}

}  // namespace
}  // namespace kelo::platform
