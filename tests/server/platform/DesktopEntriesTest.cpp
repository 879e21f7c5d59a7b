#include "platform/x11/DesktopEntries.h"

#include <gtest/gtest.h>

namespace kelo::platform {
namespace {

const char* const entry = R"(# comment
[Other Group]
Name=Wrong
[Desktop Entry]
Name = Text\sEditor
Name[de]=Texteditor
Name[de_CH]=Texteditor CH
Name[sr@latin]=Uređivač
Name[en_GB]=Text Editor GB
Name[]=ignored
StartupWMClass=Gedit
Name[de=broken
[Desktop Action new]
Name=New Window
)";

TEST(DesktopEntry, NamesFollowTheLocaleFallbackOrder) {
  auto parsed = DesktopEntry::parse(entry, "org.example.Editor");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->startupWMClass, "Gedit");
  struct Case {
    const char* locale;
    const char* name;
  };
  const Case cases[] = {
      {"de_DE.UTF-8", "Texteditor"}, {"de_CH.UTF-8@euro", "Texteditor CH"}, {"sr_RS@latin", "Uređivač"},
      {"fr_FR.UTF-8", "Text Editor"}, {"C", "Text Editor"},                 {"", "Text Editor"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed->name(c.locale), c.name) << c.locale;
  EXPECT_EQ(parsed->englishName(), "Text Editor");  // Name[en_GB] is not English enough
  parsed->names["en"] = "Editor EN";
  EXPECT_EQ(parsed->englishName(), "Editor EN");
  parsed->names["en_US"] = "Editor US";
  EXPECT_EQ(parsed->englishName(), "Editor US");
}

TEST(DesktopEntry, EntriesWithoutAGroupANameOrHiddenAreNone) {
  EXPECT_FALSE(DesktopEntry::parse("Name=Loose\n"));
  EXPECT_FALSE(DesktopEntry::parse("[Desktop Entry]\nName[de]=Nur\n"));
  EXPECT_FALSE(DesktopEntry::parse("[Desktop Entry]\nName=Gone\nHidden=true\n"));
  EXPECT_TRUE(DesktopEntry::parse("[Desktop Entry]\r\nName=Crlf\r\n"));
  EXPECT_EQ(DesktopEntry::parse("[Desktop Entry]\r\nName=Crlf\r\n")->name("C"), "Crlf");
}

TEST(DesktopEntries, AClassFindsItsEntryByWindowClassElseByFileName) {
  DesktopEntries entries(std::vector<std::string>{KELO_SOURCE_DIR "/tests/server/desktop/fixtures/applications",
                                                  "/nonexistent/applications"});
  EXPECT_EQ(entries.forClass("KeloCalc")->id, "kelo-calculator");
  EXPECT_FALSE(entries.forClass("kelocalc"));  // the window class is compared exactly
  EXPECT_EQ(entries.forClass("KELOPANEL")->id, "kelopanel");
  EXPECT_FALSE(entries.forClass("nothing"));
}

}  // namespace
}  // namespace kelo::platform
