// The pairing window on a real X server with a window manager: kept above, marked for the
// capture, and its QR code decodes (by zbarimg, from a screenshot by ImageMagick) to the link.
#include "app/Language.h"
#include "app/status/StatusMonitor.h"
#include "app/gtk/GLibMainLoop.h"
#include "app/gtk/GtkCodeWindow.h"
#include "app/gtk/GtkJoinView.h"
#include "app/gtk/GtkPairingView.h"

#include "support/ScriptedUnixService.h"
#include "support/TempFolder.h"
#include "support/XvfbServer.h"

#ifdef KELO_HAVE_X11
#include "platform/x11/capture/X11Grabber.h"
#include "support/ShellCommand.h"
#endif

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#if defined(KELO_SANITIZE)
// GTK, fontconfig and the D-Bus library keep caches for the life of the process; the windows
// tested here bring them into this test binary.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libdbus-1\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgtk-3\n"
         "leak:libgdk-3\nleak:libpango\nleak:libcairo\nleak:libharfbuzz\nleak:libgio-2.0\n";
}
#endif

namespace kelo {
namespace {

std::string run(const std::string& command) { return ::kelo::testing::runShell(command + " 2>/dev/null").output; }

// Runs the GLib loop until `done` holds, at most 20 s.
template <class F>
bool spin(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(10'000);
  }
  return true;
}

// One X server with a window manager for the whole suite: GTK opens its display once per
// process.
class GtkWindows : public ::testing::Test {
 protected:
  static inline std::unique_ptr<XvfbServer> xvfb;
  static inline bool ready = false;

  static void SetUpTestSuite() {
    for (const char* tool : {"zbarimg", "import", "xprop", "xdotool", "xclip"}) {
      if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0) return;
    }
    if (!XvfbServer::installed() || !XvfbServer::openboxInstalled()) return;
    xvfb = std::make_unique<XvfbServer>(1024, 768);
    if (!xvfb->startOpenbox()) return;
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ready = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() { xvfb.reset(); }

  void SetUp() override {
    if (!ready) GTEST_SKIP() << "needs Xvfb, openbox, GTK on it, zbarimg, import, xprop, xdotool and xclip";
    Language::setPreferred({});
  }
};

TEST_F(GtkWindows, KeptAboveLeftOutOfCaptureAndItsCodeDecodes) {

  TempFolder temp;
  ScriptedUnixService service(temp / "s.sock");
  const std::string document =
      R"({"listening":true,"pairing":{"code":"1","url":"kelodesk://pair?k=abc&c=123456","expiresAt":4102444800000}})";
  service.json("POST /remote/pairing", 200, document);
  service.json("GET /remote", 200, document);
  service.json("POST /remote/pairing/stop", 200, "{}");
  GLibMainLoop loop;
  PairingWindow model(loop, service.path(), [] { return int64_t(1'700'000'000'000); }, [] { return std::nullopt; });
  GtkPairingView view(model);
  model.attach(&view);
  bool closed = false;
  model.onClose = [&] { closed = true; };
  model.show();
  ASSERT_TRUE(spin([&] { return model.screen().picture == PairingScreen::Picture::qrCode; }));

  std::string id;
  ASSERT_TRUE(spin([&] {
    id = run("xdotool search --onlyvisible --name '^Pair iPhone$'");
    return !id.empty() && run("xprop -id " + id.substr(0, id.find('\n')) + " _NET_WM_STATE").find("ABOVE") !=
                              std::string::npos;
  }));
  id = id.substr(0, id.find('\n'));
  EXPECT_NE(run("xprop -id " + id + " _KELO_EXCLUDE_FROM_CAPTURE").find("= 1"), std::string::npos);
  // Let it paint, then read the code off the screen.
  std::string decoded;
  spin([&] {
    decoded = run("import -window " + id + " png:- | zbarimg --raw -q -");
    return decoded.find("kelodesk://") != std::string::npos;
  });
  EXPECT_EQ(decoded, "kelodesk://pair?k=abc&c=123456\n");

  // Closing stops the pairing and hides, not destroys, the window.
  view.close();
  model.windowClosed();
  // The stop it sends answers on this loop: wait for it before the loop goes.
  RemoteCalls::flush();
  ASSERT_TRUE(spin([&] { return closed; }));
  EXPECT_FALSE(model.isOpen());

  // The join-account window on the same server: its code's QR is the join link.
  const std::string joining = R"({"account":{"pending":{"userCode":"ABCD-EFGH","qr":"q","expiresAt":4102444800000}}})";
  service.json("POST /remote/account/join", 200, joining);
  service.json("GET /remote", 200, joining);
  JoinAccountWindow join(loop, service.path(), [] { return int64_t(1'700'000'000'000); },
                         [] { return std::optional<std::string>("http://127.0.0.1:9"); },
                         [](const std::string& code) { return std::optional<std::string>("https://web.test/app/join#" + code); });
  GtkJoinView joinView(join);
  join.attach(&joinView);
  join.show();
  ASSERT_TRUE(spin([&] { return join.screen().picture == JoinScreen::Picture::qrCode; }));
  ASSERT_TRUE(spin([&] {
    id = run("xdotool search --onlyvisible --name '^Join a Kelo Desk Account$'");
    return !id.empty();
  }));
  id = id.substr(0, id.find('\n'));
  EXPECT_NE(run("xprop -id " + id + " _KELO_EXCLUDE_FROM_CAPTURE").find("= 1"), std::string::npos);
  spin([&] {
    decoded = run("import -window " + id + " png:- | zbarimg --raw -q -");
    return decoded.find("join#") != std::string::npos;
  });
  EXPECT_EQ(decoded, "https://web.test/app/join#ABCD-EFGH\n");
}

// Runs `command` in the background while this process answers the X server (a clipboard read
// needs its owner's loop turning); its output once it ended, at most 20 s.
std::string runBeside(const std::string& command, const TempFolder& temp, const std::string& name) {
  const std::string out = temp / name, done = temp / (name + ".done");
  std::system(("( timeout 15 " + command + " > '" + out + "' 2>/dev/null; touch '" + done + "' ) &").c_str());
  if (!spin([&] { return std::filesystem::exists(done); })) return {};
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(GtkWindows, CopiedLinksAreMarkedSecretAndScreenPicturesHideTheCode) {
  TempFolder temp;
  ScriptedUnixService service(temp / "s.sock");
  const std::string document =
      R"({"listening":true,"pairing":{"code":"1","url":"kelodesk://pair?k=abc&c=123456",)"
      R"("webUrl":"https://web.test/app/pair#k=abc&c=123456","expiresAt":4102444800000}})";
  service.json("POST /remote/pairing", 200, document);
  service.json("GET /remote", 200, document);
  service.json("POST /remote/pairing/stop", 200, "{}");
  GLibMainLoop loop;
  PairingWindow model(loop, service.path(), [] { return int64_t(1'700'000'000'000); }, [] { return std::nullopt; });
  GtkPairingView view(model);
  model.attach(&view);
  model.show();
  ASSERT_TRUE(spin([&] { return model.screen().picture == PairingScreen::Picture::qrCode; }));
  model.wayChanged(1);
  ASSERT_TRUE(model.screen().copyShown);
  model.copyLink();

  const std::string targets = runBeside("xclip -selection clipboard -t TARGETS -o", temp, "targets");
  for (const char* target : {"UTF8_STRING", "org.nspasteboard.ConcealedType", "org.nspasteboard.TransientType",
                             "x-kde-passwordManagerHint"}) {
    EXPECT_NE(targets.find(target), std::string::npos) << target << " in " << targets;
  }
  EXPECT_EQ(runBeside("xclip -selection clipboard -t UTF8_STRING -o", temp, "text"),
            "https://web.test/app/pair#k=abc&c=123456");
  EXPECT_EQ(runBeside("xclip -selection clipboard -t x-kde-passwordManagerHint -o", temp, "hint"), "secret");
  EXPECT_EQ(runBeside("xclip -selection clipboard -t org.nspasteboard.ConcealedType -o", temp, "concealed"), "");

  // The screen itself shows the code; the service's pictures of it do not.
  std::string decoded;
  spin([&] {
    decoded = run("import -window root png:- | zbarimg --raw -q -");
    return decoded.find("web.test") != std::string::npos;
  });
  EXPECT_EQ(decoded, "https://web.test/app/pair#k=abc&c=123456\n");
#ifdef KELO_HAVE_X11
  platform::X11Grabber grabber(xvfb->display());
  auto picture = grabber.grab(platform::Rect{0, 0, 1024, 768}, 1024, 768, false);
  const std::string still = temp / "still.ppm";
  {
    std::ofstream out(still, std::ios::binary);
    out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
    for (int y = 0; y < picture.height; ++y) {
      const uint8_t* row = picture.row(y);
      for (int x = 0; x < picture.width; ++x) out.put(char(row[x * 4 + 2])).put(char(row[x * 4 + 1])).put(char(row[x * 4]));
    }
  }
  EXPECT_EQ(run("zbarimg --raw -q '" + still + "'"), "");
#endif
  view.close();
  model.windowClosed();
  // The stop it sends answers on this loop: wait for it before the loop goes.
  RemoteCalls::flush();
}

TEST(QrImage, TenPixelsAModuleWithAFourModuleMargin) {
  GdkPixbuf* image = qrImage("HELLO");
  ASSERT_NE(image, nullptr);
  // Version 1: 21 modules plus 2 × 4 margin.
  EXPECT_EQ(gdk_pixbuf_get_width(image), 290);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 290);
  g_object_unref(image);
}

}  // namespace
}  // namespace kelo
