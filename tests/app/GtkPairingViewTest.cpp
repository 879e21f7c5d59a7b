// The pairing window on a real X server with a window manager: kept above, marked for the
// capture, and its QR code decodes (by zbarimg, from a screenshot by ImageMagick) to the link.
#include "app/Language.h"
#include "app/gtk/GLibMainLoop.h"
#include "app/gtk/GtkJoinView.h"
#include "app/gtk/GtkPairingView.h"

#include "support/ScriptedUnixService.h"
#include "support/TempFolder.h"
#include "support/XvfbServer.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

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

std::string run(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    ::pclose(pipe);
  }
  return output;
}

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

TEST(GtkPairingView, KeptAboveLeftOutOfCaptureAndItsCodeDecodes) {
  for (const char* tool : {"zbarimg", "import", "xprop", "xdotool"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  if (!XvfbServer::installed() || !XvfbServer::openboxInstalled()) GTEST_SKIP() << "Xvfb or openbox is missing";
  XvfbServer xvfb(1024, 768);
  ASSERT_TRUE(xvfb.startOpenbox());
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Language::setPreferred({});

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
