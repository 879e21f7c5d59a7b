#pragma once

#include "platform/BGRAPicture.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelo::platform {

// The type names the service reads and writes; backends translate their own (MIME targets,
// for one) to these.
namespace PasteboardType {
inline constexpr const char* string = "public.utf8-plain-text";
inline constexpr const char* fileURL = "public.file-url";
inline constexpr const char* png = "public.png";
inline constexpr const char* tiff = "public.tiff";
inline constexpr const char* jpeg = "public.jpeg";
inline constexpr const char* gif = "com.compuserve.gif";
inline constexpr const char* webp = "org.webmproject.webp";
inline constexpr const char* heic = "public.heic";
inline constexpr const char* concealed = "org.nspasteboard.ConcealedType";
inline constexpr const char* transient = "org.nspasteboard.TransientType";
}  // namespace PasteboardType

// One item of the pasteboard: its types in the owner's order and the bytes it holds under
// some of them (a type may be listed without bytes, as a marker).
struct PasteboardItem {
  std::vector<std::string> types;
  std::vector<std::pair<std::string, std::string>> data;

  const std::string* find(const std::string& type) const {
    for (const auto& [name, bytes] : data) {
      if (name == type) return &bytes;
    }
    return nullptr;
  }
  void put(std::string type, std::string bytes) {
    types.push_back(type);
    data.emplace_back(std::move(type), std::move(bytes));
  }
};

// The program that holds the clipboard's content did not hand it over in time (stopped, or too
// busy): what the clipboard holds is not known, which is not the same as holding nothing.
struct PasteboardUnanswered : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The desktop's general clipboard. The change count grows with every change of its content,
// so a reader that saw a count knows whether anything moved without reading the content.
// Safe to call from any thread.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Cheap: asks nothing of anyone.
  virtual int64_t changeCount() = 0;
  // The items (possibly none), as of the change count the caller read before. These three throw
  // PasteboardUnanswered when the content's owner does not answer.
  virtual std::vector<PasteboardItem> items() = 0;
  // The plain text (UTF-8), when the content has one.
  virtual std::optional<std::string> string() = 0;
  // An image made from whatever image form the content offers (PNG included), when it can
  // be made; only its pixels.
  virtual std::optional<BGRAPicture> image() = 0;

  // Clear the content and put one text, or these items, on it. Returns the change count that
  // the write made.
  virtual int64_t writeText(const std::string& text) = 0;
  virtual int64_t writeItems(const std::vector<PasteboardItem>& items) = 0;
};

}  // namespace kelo::platform
