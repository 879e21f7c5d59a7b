#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

// What the desktop entry of an application says about its name and its windows.
struct DesktopEntry {
  std::string id;  // the file name without ".desktop"
  std::optional<std::string> startupWMClass;
  std::map<std::string, std::string> names;  // locale ("" for the plain Name) to name

  // The [Desktop Entry] group of a desktop entry file. None when the text has no such group,
  // no Name, or marks the entry Hidden (deleted).
  static std::optional<DesktopEntry> parse(std::string_view text, std::string id = "");

  // Name for a locale of the form lang_COUNTRY.ENCODING@MODIFIER (every part but lang may be
  // missing): lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang, then the plain Name.
  std::optional<std::string> name(std::string_view locale) const;
  // Name[en_US], else Name[en], else Name.
  std::optional<std::string> englishName() const;
};

// The user's message locale: the first set of LC_ALL, LC_MESSAGES, LANG; "C" without one.
std::string messageLocale();

// The applications folders of $XDG_DATA_HOME and $XDG_DATA_DIRS, read once on first use. An
// entry in an earlier folder hides one of the same id in a later folder.
class DesktopEntries {
 public:
  // Folders to read instead of the XDG ones (tests).
  explicit DesktopEntries(std::optional<std::vector<std::string>> folders = std::nullopt)
      : folders_(std::move(folders)) {}

  // The entry of a window class: the one whose StartupWMClass equals it, else the one whose
  // id matches it ignoring case.
  std::optional<DesktopEntry> forClass(const std::string& windowClass) const;

  static std::vector<std::string> xdgFolders();

 private:
  void load() const;

  std::optional<std::vector<std::string>> folders_;
  mutable std::once_flag loaded_;
  mutable std::vector<DesktopEntry> entries_;
};

}  // namespace kelo::platform
