// The element readers of UPnP texts. They behave as a backtracking regular expression would
// (leftmost start, longest attribute run, empty form before content, shortest content), but
// are written out by hand so that each bound is explicit and no input can make them blow up
// beyond those bounds.
#include "server/portmap/UPnPMessages.h"

#include "server/portmap/UnicodeText.h"

#include <type_traits>

namespace kelo::PortMap {
namespace {

constexpr size_t prefixMax = 40;
constexpr size_t attributesMax = 400;
constexpr size_t closingSpaceMax = 8;
constexpr size_t textContentMax = 8192;
constexpr size_t blockContentMax = 65536;

bool isAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isWord(char32_t c) { return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

struct Match {
  size_t contentStart = 0;
  size_t contentEnd = 0;
  size_t end = 0;
  bool empty = false;
};

// CharT is char for ASCII text (no copy needed) and char32_t for anything else, so that every
// bound counts characters.
template <class CharT>
class ElementMatcher {
 public:
  using View = std::basic_string_view<CharT>;
  ElementMatcher(View text, View tag, size_t contentMax, bool emptyForm)
      : s_(text), tag_(tag), contentMax_(contentMax), emptyForm_(emptyForm) {}

  std::optional<Match> find(size_t from) const {
    if (tag_.empty()) return std::nullopt;
    for (size_t start = s_.find(CharT('<'), from); start != View::npos; start = s_.find(CharT('<'), start + 1)) {
      if (auto match = at(start)) return match;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t none = View::npos;

  char32_t c(size_t i) const { return i < s_.size() ? static_cast<char32_t>(s_[i]) : 0; }

  // The position after "prefix:" at `pos`, or none.
  size_t prefixEnd(size_t pos) const {
    if (!(isAsciiLetter(c(pos)) || c(pos) == U'_')) return none;
    size_t j = pos + 1;
    for (size_t count = 0; count < prefixMax && j < s_.size() && (isWord(s_[j]) || s_[j] == U'.' || s_[j] == U'-');
         ++count) {
      ++j;
    }
    return c(j) == U':' ? j + 1 : none;
  }

  bool tagAt(size_t pos) const { return pos <= s_.size() && s_.substr(pos, tag_.size()) == tag_; }

  // The two ways a name may start at `pos`: with a prefix (tried first) and without.
  std::array<size_t, 2> nameStarts(size_t pos) const { return {prefixEnd(pos), pos}; }

  bool closesAt(size_t pos) const {
    if (c(pos) != U'<' || c(pos + 1) != U'/') return false;
    for (size_t name : nameStarts(pos + 2)) {
      if (name == none || !tagAt(name)) continue;
      size_t q = name + tag_.size();
      for (size_t k = 0; k < closingSpaceMax && q < s_.size() && isUnicodeSpace(s_[q]); ++k) ++q;
      if (c(q) == U'>') return true;
    }
    return false;
  }

  std::optional<Match> rest(size_t q) const {
    if (emptyForm_ && c(q) == U'/' && c(q + 1) == U'>') return Match{q, q, q + 2, true};
    if (c(q) != U'>') return std::nullopt;
    size_t content = q + 1;
    for (size_t length = 0; length <= contentMax_ && content + length < s_.size(); ++length) {
      if (s_[content + length] == CharT('<') && closesAt(content + length)) {
        size_t end = s_.find(CharT('>'), content + length) + 1;
        return Match{content, content + length, end, false};
      }
    }
    return std::nullopt;
  }

  std::optional<Match> at(size_t start) const {
    for (size_t name : nameStarts(start + 1)) {
      if (name == none || !tagAt(name)) continue;
      size_t after = name + tag_.size();
      if (after < s_.size() && isUnicodeSpace(s_[after])) {
        size_t run = 0;
        while (run < attributesMax && after + 1 + run < s_.size() && s_[after + 1 + run] != CharT('>')) ++run;
        for (size_t length = run + 1; length-- > 0;) {
          if (auto match = rest(after + 1 + length)) return match;
        }
      }
      if (auto match = rest(after)) return match;
    }
    return std::nullopt;
  }

  View s_;
  View tag_;
  size_t contentMax_;
  bool emptyForm_;
};

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

template <class CharT>
std::optional<std::string> textOf(std::basic_string_view<CharT> text, std::basic_string_view<CharT> tag) {
  auto match = ElementMatcher<CharT>(text, tag, textContentMax, true).find(0);
  if (!match) return std::nullopt;
  if (match->empty) return std::string();
  auto content = text.substr(match->contentStart, match->contentEnd - match->contentStart);
  std::string bytes;
  if constexpr (std::is_same_v<CharT, char>) {
    bytes = std::string(content);
  } else {
    bytes = toUTF8(content);
  }
  return trimUnicodeSpace(unescapeXML(bytes));
}

template <class CharT>
std::vector<std::string> blocksOf(std::basic_string_view<CharT> text, std::basic_string_view<CharT> tag) {
  ElementMatcher<CharT> matcher(text, tag, blockContentMax, false);
  std::vector<std::string> blocks;
  for (auto match = matcher.find(0); match; match = matcher.find(match->end)) {
    auto content = text.substr(match->contentStart, match->contentEnd - match->contentStart);
    if constexpr (std::is_same_v<CharT, char>) {
      blocks.emplace_back(content);
    } else {
      blocks.push_back(toUTF8(content));
    }
  }
  return blocks;
}

}  // namespace

std::optional<std::string> xmlText(std::string_view text, std::string_view tag) {
  if (isASCII(text) && isASCII(tag)) return textOf(text, tag);
  std::u32string wide = toUTF32(text);
  std::u32string wideTag = toUTF32(tag);
  return textOf(std::u32string_view(wide), std::u32string_view(wideTag));
}

std::vector<std::string> xmlBlocks(std::string_view text, std::string_view tag) {
  if (isASCII(text) && isASCII(tag)) return blocksOf(text, tag);
  std::u32string wide = toUTF32(text);
  std::u32string wideTag = toUTF32(tag);
  return blocksOf(std::u32string_view(wide), std::u32string_view(wideTag));
}

std::string escapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, start)) {
    out.append(text, start, hit - start);
    out += to;
    start = hit + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

}  // namespace

std::string unescapeXML(std::string_view text) {
  std::string out(text);
  if (out.find('&') == std::string::npos) return out;
  // "&amp;" goes last, so "&amp;lt;" reads "&lt;" and nothing is unescaped twice.
  replaceAll(out, "&lt;", "<");
  replaceAll(out, "&gt;", ">");
  replaceAll(out, "&apos;", "'");
  replaceAll(out, "&quot;", "\"");
  replaceAll(out, "&amp;", "&");
  return out;
}

}  // namespace kelo::PortMap
