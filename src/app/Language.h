#pragma once

#include <string>
#include <vector>

namespace kelo {

// Every text the user reads exists in English and Simplified Chinese at its point of use;
// L() picks one by the user's first preferred language. Log lines stay English.
namespace Language {

// Chinese when the first language, lower-cased, begins with "zh"; English for none.
bool prefersChinese(const std::vector<std::string>& preferred);

// The process's choice, set once at start from the session's languages.
void setPreferred(const std::vector<std::string>& preferred);
bool chinese();

}  // namespace Language

inline const char* L(const char* english, const char* chinese) {
  return Language::chinese() ? chinese : english;
}

}  // namespace kelo
