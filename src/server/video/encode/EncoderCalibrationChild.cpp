#include "server/video/encode/EncoderCalibrationChild.h"

#include "base/system/SpawnSignals.h"
#include "server/video/encode/VideoEncoderCalibration.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

extern char** environ;

namespace kelo::EncoderCalibrationChild {

namespace {

using Question = VideoEncoderCalibration::Question;

std::set<VideoCodec> codecsNamed(const std::string& list) {
  std::set<VideoCodec> codecs;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (auto codec = videoCodecNamed(std::string_view(list).substr(start, comma - start))) codecs.insert(*codec);
    start = comma + 1;
  }
  return codecs;
}

std::string names(const std::set<VideoCodec>& codecs) {
  std::string list;
  for (VideoCodec codec : codecs) list += (list.empty() ? "" : ",") + rawValue(codec);
  return list;
}

struct Answer {
  Question question;
  VideoCodec codec;
  VideoEncoderCalibration::Measured measured;
};

std::optional<Answer> parseAnswer(const std::string& line) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || second + 2 > line.size()) return std::nullopt;
  const std::string kind = line.substr(0, first);
  auto codec = videoCodecNamed(std::string_view(line).substr(first + 1, second - first - 1));
  const char flag = line[second + 1];
  if (!codec || (kind != "available" && kind != "prefersAbove1080p") || (flag != '0' && flag != '1')) {
    return std::nullopt;
  }
  Answer answer{kind == "available" ? Question::available : Question::prefersAbove1080p, *codec, {flag == '1', ""}};
  if (second + 3 < line.size()) answer.measured.line = line.substr(second + 3);
  return answer;
}

}  // namespace

std::string answerLine(bool prefersAbove1080p, VideoCodec codec, bool answer, const std::string& logLine) {
  std::string line = std::string(prefersAbove1080p ? "prefersAbove1080p " : "available ") + rawValue(codec) +
                     (answer ? " 1" : " 0");
  if (!logLine.empty()) line += " " + logLine;
  return line + "\n";
}

int run(const std::string& list) {
  // A service that ends meanwhile takes its measurement with it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 1;
  auto& calibration = VideoEncoderCalibration::shared();
  const std::set<VideoCodec> codecs = codecsNamed(list);
  for (VideoCodec codec : allVideoCodecs) {
    if (!codecs.count(codec)) continue;
    auto available = calibration.probe(codec);
    std::fputs(answerLine(false, codec, available.answer, available.line).c_str(), stdout);
    std::fflush(stdout);
    if (!available.answer) continue;
    auto larger = calibration.calibration(codec);
    std::fputs(answerLine(true, codec, larger.answer, larger.line).c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

bool measure(const std::string& program, VideoEncoderCalibration& calibration, const std::set<VideoCodec>& codecs) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string list = names(codecs);
  std::string flag = argument;
  std::string path = program;
  char* argv[] = {path.data(), flag.data(), list.data(), nullptr};
  pid_t pid = -1;
  int spawned = 0;
  {
    SpawnSignals signals;
    spawned = ::posix_spawn(&pid, path.c_str(), &actions, signals.get(), argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    return false;
  }
  // Answers are owed for each codec asked: its availability, and its calibration when available.
  size_t owed = codecs.size();
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      if (auto answer = parseAnswer(pending.substr(0, end))) {
        // The availability kept decides whether a calibration is owed: one measured here first
        // may differ from the child's.
        const bool kept = calibration.adopt(answer->question, answer->codec, answer->measured);
        if (answer->question == Question::available && kept) ++owed;
        if (owed > 0) --owed;
      }
      pending.erase(0, end + 1);
    }
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return owed == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kelo::EncoderCalibrationChild
