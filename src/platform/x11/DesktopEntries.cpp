#include "platform/x11/DesktopEntries.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace kelo::platform {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string unescaped(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += value[i]; break;
    }
  }
  return out;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Files bigger than this are not desktop entries.
constexpr std::uintmax_t maxEntryBytes = 256 * 1024;

}  // namespace

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text, std::string id) {
  DesktopEntry entry;
  entry.id = std::move(id);
  bool inGroup = false, sawGroup = false, hidden = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, equals));
    std::string value = unescaped(trimmed(line.substr(equals + 1)));
    std::string locale;
    if (size_t open = key.find('['); open != std::string_view::npos) {
      if (key.back() != ']' || open + 2 > key.size()) continue;
      locale = std::string(key.substr(open + 1, key.size() - open - 2));
      key = key.substr(0, open);
      if (locale.empty()) continue;
    }
    if (key == "Name") {
      entry.names.insert_or_assign(locale, value);  // a key given twice: the later one holds
    } else if (key == "StartupWMClass" && locale.empty()) {
      entry.startupWMClass = value;
    } else if (key == "Hidden" && locale.empty()) {
      hidden = value == "true";
    }
  }
  if (!sawGroup || hidden || !entry.names.count("")) return std::nullopt;
  return entry;
}

std::optional<std::string> DesktopEntry::name(std::string_view locale) const {
  std::string lang, country, modifier;
  std::string_view rest = locale;
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    modifier = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
  }
  if (size_t dot = rest.find('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
  if (size_t underscore = rest.find('_'); underscore != std::string_view::npos) {
    country = std::string(rest.substr(underscore + 1));
    rest = rest.substr(0, underscore);
  }
  lang = std::string(rest);
  std::vector<std::string> keys;
  if (!lang.empty() && lang != "C" && lang != "POSIX") {
    if (!country.empty() && !modifier.empty()) keys.push_back(lang + "_" + country + "@" + modifier);
    if (!country.empty()) keys.push_back(lang + "_" + country);
    if (!modifier.empty()) keys.push_back(lang + "@" + modifier);
    keys.push_back(lang);
  }
  keys.emplace_back();
  for (const auto& key : keys) {
    if (auto found = names.find(key); found != names.end()) return found->second;
  }
  return std::nullopt;
}

std::optional<std::string> DesktopEntry::englishName() const {
  for (const char* key : {"en_US", "en", ""}) {
    if (auto found = names.find(key); found != names.end()) return found->second;
  }
  return std::nullopt;
}

std::string messageLocale() {
  for (const char* value : {std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")}) {
    if (value && *value) return value;
  }
  return "C";
}

std::vector<std::string> DesktopEntries::xdgFolders() {
  std::vector<std::string> out;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home && *home) {
    out.push_back(std::string(home) + "/applications");
  } else if (const char* user = std::getenv("HOME"); user && *user) {
    out.push_back(std::string(user) + "/.local/share/applications");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::stringstream stream(list);
  for (std::string dir; std::getline(stream, dir, ':');) {
    if (!dir.empty()) out.push_back(dir + "/applications");
  }
  return out;
}

void DesktopEntries::load() const {
  namespace fs = std::filesystem;
  std::set<std::string> seen;
  for (const auto& folder : folders_ ? *folders_ : xdgFolders()) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
    for (; !error && it != end; it.increment(error)) {
      if (it.depth() > 4) {
        it.disable_recursion_pending();
        continue;
      }
      const fs::path& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
      if (it->file_size(error) > maxEntryBytes || error) continue;
      // Entries in subfolders have ids joined with "-", as desktop menus name them.
      std::string id = fs::relative(path, folder, error).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (error || !seen.insert(id).second) continue;
      std::ifstream file(path, std::ios::binary);
      std::stringstream text;
      text << file.rdbuf();
      if (auto entry = DesktopEntry::parse(text.str(), id)) entries_.push_back(std::move(*entry));
    }
  }
}

std::optional<DesktopEntry> DesktopEntries::forClass(const std::string& windowClass) const {
  std::call_once(loaded_, [this] { load(); });
  for (const auto& entry : entries_) {
    if (entry.startupWMClass && *entry.startupWMClass == windowClass) return entry;
  }
  const std::string wanted = lower(windowClass);
  for (const auto& entry : entries_) {
    if (lower(entry.id) == wanted) return entry;
  }
  return std::nullopt;
}

}  // namespace kelo::platform
