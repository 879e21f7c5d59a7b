#include "server/host/http/HTTPResponseParser.h"

#include "server/host/http/HTTPRequest.h"
#include "server/host/http/RequestTarget.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kelo {

namespace {

std::string trimBlanks(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  return std::string(text.substr(begin, text.find_last_not_of(" \t") - begin + 1));
}

}  // namespace

std::string HTTPResponseParser::feed(std::string_view bytes) {
  if (status) return std::string(bytes);
  buffer.append(bytes);
  size_t mark = buffer.find("\r\n\r\n");
  if (mark == std::string::npos) return "";
  std::string head = repairUTF8(std::string_view(buffer).substr(0, mark));
  std::string body = buffer.substr(mark + 4);
  buffer.clear();

  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::vector<std::string> words;
  for (size_t start = 0; start < lines[0].size();) {
    size_t end = lines[0].find(' ', start);
    if (end == std::string::npos) end = lines[0].size();
    if (end > start) words.push_back(lines[0].substr(start, end - start));
    start = end + 1;
  }
  status = 500;
  if (words.size() >= 2 && !words[1].empty() &&
      std::all_of(words[1].begin(), words[1].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (auto n = parseDecimal(words[1]); n && *n <= 1'000'000'000) status = static_cast<int>(*n);
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = trimBlanks(std::string_view(lines[i]).substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "connection") continue;
    headers[name] = trimBlanks(std::string_view(lines[i]).substr(colon + 1));
  }
  return body;
}

}  // namespace kelo
