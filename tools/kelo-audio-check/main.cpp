// Checks a saved GET /audio reply and the sound it carries.
#include "AudioStreamCheck.h"
#include "OggOpusWriter.h"
#include "WavTone.h"

#include "base/system/PrivateFile.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

const char* usage =
    "usage:\n"
    "  kelo-audio-check stream <headers> <body> [<out.ogg>]\n"
    "      checks a GET /audio reply saved by curl -D <headers> -o <body>: the headers in order,\n"
    "      X-Audio-Seq from 1, X-Audio-Time exactly 20 ms apart per packet (a moved time\n"
    "      origin fails), no closing boundary; writes the packets as Ogg Opus with\n"
    "      X-Audio-Cookie as its OpusHead when <out.ogg> is given\n"
    "  kelo-audio-check tone <file.wav> <hz> [<dBFS>]\n"
    "      finds a sine of <hz> in every channel of a 16-bit or float WAV file and checks its\n"
    "      level is within 3 dB of <dBFS> (default -20)\n"
    "  kelo-audio-check --help | -h\n"
    "exit status: 0 all checks hold, 1 a check failed, 2 bad usage\n";

int badUsage() {
  std::fputs(usage, stderr);
  return 2;
}

bool readAll(const std::string& path, std::string& out) {
  try {
    out = kelo::readFile(path);
    return true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelo-audio-check: %s\n", error.what());
    return false;
  }
}

int stream(int argc, char** argv) {
  if (argc != 4 && argc != 5) return badUsage();
  std::string head, body;
  if (!readAll(argv[2], head) || !readAll(argv[3], body)) return 1;
  auto report = kelo::audiocheck::checkStream(head, body);
  for (const auto& problem : report.problems) std::printf("problem: %s\n", problem.c_str());
  std::printf("%zu packets (%.2f s), video offset %s ms, cookie %s, %d time origin move(s)\n", report.packets.size(),
              static_cast<double>(report.packets.size()) * 0.02, report.offset.empty() ? "none" : report.offset.c_str(),
              report.cookie ? "present" : "absent", report.reanchors);
  if (argc == 5) {
    if (!report.cookie || report.cookie->compare(0, 8, "OpusHead") != 0) {
      std::printf("problem: no OpusHead cookie to write an Ogg file with\n");
      return 1;
    }
    std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
    out << kelo::audiocheck::oggOpus(*report.cookie, report.packets);
    if (!out) {
      std::printf("problem: cannot write %s\n", argv[4]);
      return 1;
    }
  }
  return report.problems.empty() ? 0 : 1;
}

int tone(int argc, char** argv) {
  if (argc != 4 && argc != 5) return badUsage();
  char* end = nullptr;
  double hz = std::strtod(argv[3], &end);
  if (*end || !(hz > 0)) return badUsage();
  double want = -20;
  if (argc == 5) {
    want = std::strtod(argv[4], &end);
    if (*end || !std::isfinite(want)) return badUsage();
  }
  std::string bytes, why;
  if (!readAll(argv[2], bytes)) return 1;
  auto wav = kelo::audiocheck::readWav(bytes, &why);
  if (!wav) {
    std::printf("problem: %s\n", why.c_str());
    return 1;
  }
  bool ok = true;
  for (size_t c = 0; c < wav->channels.size(); ++c) {
    double level = kelo::audiocheck::toneDBFS(wav->channels[c], wav->rate, hz);
    bool near = std::fabs(level - want) <= 3;
    ok = ok && near;
    std::printf("channel %zu: %.0f Hz at %.1f dBFS%s\n", c, hz, level, near ? "" : " (not near the level)");
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return badUsage();
  std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(usage, stdout);
    return 0;
  }
  if (command == "stream") return stream(argc, argv);
  if (command == "tone") return tone(argc, argv);
  return badUsage();
}
