#include "AudioStreamCheck.h"

#include "base/text/Encoding.h"

#include <charconv>

namespace kelo::audiocheck {

namespace {

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

std::optional<int64_t> number(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

StreamReport checkStream(std::string_view head, std::string_view body) {
  StreamReport report;
  auto headLines = lines(head);
  while (!headLines.empty() && headLines.back().empty()) headLines.pop_back();
  std::vector<std::pair<std::string, std::string>> headers;
  for (size_t i = 1; i < headLines.size(); ++i) {
    auto colon = headLines[i].find(": ");
    if (colon == std::string::npos) {
      report.problems.push_back("malformed header line \"" + headLines[i] + "\"");
      continue;
    }
    headers.emplace_back(headLines[i].substr(0, colon), headLines[i].substr(colon + 2));
  }
  if (headLines.empty() || headLines[0] != "HTTP/1.1 200 OK") {
    report.problems.push_back("the status line is not HTTP/1.1 200 OK");
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/vnd.kelo-desk.audio; boundary=frame"},
      {"Cache-Control", "no-cache"},
      {"X-Audio-Codec", "opus"},
      {"X-Audio-Rate", "48000"},
      {"X-Audio-Channels", "2"},
      {"X-Audio-Frames", "960"},
  };
  size_t h = 0;
  for (const auto& want : expected) {
    if (h >= headers.size() || headers[h] != want) {
      report.problems.push_back("header " + std::to_string(h + 1) + " is not \"" + want.first + ": " + want.second + "\"");
    }
    ++h;
  }
  if (h < headers.size() && headers[h].first == "X-Audio-Cookie") {
    report.cookie = base64Decode(headers[h].second);
    if (!report.cookie) report.problems.push_back("X-Audio-Cookie is not base64");
    ++h;
  }
  if (h < headers.size() && headers[h].first == "X-Audio-Video-Offset") {
    report.offset = headers[h].second;
    if (!number(report.offset)) report.problems.push_back("X-Audio-Video-Offset is not a number");
    ++h;
  }
  if (h >= headers.size() || headers[h] != std::make_pair(std::string("Connection"), std::string("close"))) {
    report.problems.push_back("the last header is not \"Connection: close\"");
  }

  if (body.find("--frame--") != std::string_view::npos) report.problems.push_back("the stream has a closing boundary");
  size_t at = 0;
  std::optional<int64_t> lastSeq, lastTime;
  while (at < body.size()) {
    if (body.substr(at, 9) != "--frame\r\n") {
      if (body.size() - at < 9) break;  // cut short
      report.problems.push_back("no boundary at byte " + std::to_string(at));
      break;
    }
    size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) break;
    auto partLines = lines(body.substr(at + 9, headEnd - at - 9));
    std::optional<int64_t> length, seq, time;
    bool typeOk = false;
    for (const auto& line : partLines) {
      if (line == "Content-Type: audio/opus") typeOk = true;
      if (line.starts_with("Content-Length: ")) length = number(std::string_view(line).substr(16));
      if (line.starts_with("X-Audio-Seq: ")) seq = number(std::string_view(line).substr(13));
      if (line.starts_with("X-Audio-Time: ")) time = number(std::string_view(line).substr(14));
    }
    std::string where = "part " + std::to_string(report.packets.size() + 1);
    if (!typeOk || !length || !seq || !time || partLines.size() != 4) {
      report.problems.push_back(where + " has malformed headers");
      break;
    }
    size_t dataAt = headEnd + 4;
    if (body.size() < dataAt + static_cast<size_t>(*length) + 2) break;  // cut short
    if (body.substr(dataAt + static_cast<size_t>(*length), 2) != "\r\n") {
      report.problems.push_back(where + " does not end in CR LF");
      break;
    }
    if (!lastSeq && *seq != 1) report.problems.push_back("the first X-Audio-Seq is " + std::to_string(*seq) + ", not 1");
    if (lastSeq && *seq <= *lastSeq) report.problems.push_back(where + ": X-Audio-Seq does not grow");
    // Packets are 20 ms apart, skipped ones (a slow reader's) counted: the sound's own times
    // are even. A step off that pace is a moved time origin (the capture moves it when the
    // tap's dates and the wall clock part by more than 20 ms), which a player hears as a jump.
    if (lastSeq && lastTime && *seq > *lastSeq) {
      int64_t off = *time - *lastTime - 20 * (*seq - *lastSeq);
      if (off != 0) {
        ++report.reanchors;
        report.problems.push_back(where + ": X-Audio-Time is " + std::to_string(*time - *lastTime) + " ms after the last" +
                                  (*seq - *lastSeq > 1 ? " (" + std::to_string(*seq - *lastSeq) + " packets on)" : "") +
                                  ": the time origin moved");
      }
    }
    lastSeq = seq;
    lastTime = time;
    report.packets.emplace_back(body.substr(dataAt, static_cast<size_t>(*length)));
    at = dataAt + static_cast<size_t>(*length) + 2;
  }
  if (report.packets.empty()) report.problems.push_back("no complete part");
  return report;
}

}  // namespace kelo::audiocheck
