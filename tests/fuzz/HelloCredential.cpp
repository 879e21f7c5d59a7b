// Feeds arbitrary text to the reading of a hello's credential: what it gives is a lower-case
// scheme without blanks and a value without blanks or tabs at either end, both taken from the
// text in order, and reading "scheme value" again gives the same; nothing is given only for a
// text without a blank-separated scheme and value.
#include "Promise.h"

#include "server/remote/LinkAdmission.h"

#include <cctype>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelo::LinkAdmission;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto read = LinkAdmission::readCredential(text);
  if (!read) {
    // Refused only when no blank follows a scheme or nothing but blanks and tabs follow it.
    size_t start = text.find_first_not_of(' ');
    size_t blank = start == std::string::npos ? std::string::npos : text.find(' ', start);
    check(blank == std::string::npos || text.find_first_not_of(" \t", blank) == std::string::npos);
    return 0;
  }
  check(!read->scheme.empty() && !read->value.empty());
  check(read->scheme.find(' ') == std::string::npos);
  for (char c : read->scheme) check(!std::isupper(static_cast<unsigned char>(c)));
  for (char end : {read->value.front(), read->value.back()}) check(end != ' ' && end != '\t');
  check(text.find(read->value) != std::string::npos);
  auto again = LinkAdmission::readCredential(read->scheme + " " + read->value);
  check(again && again->scheme == read->scheme && again->value == read->value);
  return 0;
}
