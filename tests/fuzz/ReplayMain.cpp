// Runs the fuzz target it is named over every file of the folders (or files) it is given, so
// each target's corpus is replayed by the ordinary test run of every build:
//   fuzz_replay TARGET CORPUS...
// A target reports a broken promise by aborting, which fails the test; the file being replayed
// is printed first.
#include "FuzzTargets.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

static void replay(const FuzzTarget& target, const fs::path& file, size_t& count) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
  // An exactly sized heap copy, so an over-read shows under AddressSanitizer.
  auto* copy = new uint8_t[bytes.size() ? bytes.size() : 1];
  std::copy(bytes.begin(), bytes.end(), copy);
  target.run(copy, bytes.size());
  delete[] copy;
  ++count;
}

int main(int argc, char** argv) {
  const FuzzTarget* target = nullptr;
  for (const auto& candidate : fuzzTargets())
    if (argc > 1 && std::string_view(argv[1]) == candidate.name) target = &candidate;
  if (!target) {
    std::fprintf(stderr, "usage: fuzz_replay TARGET CORPUS...; the targets:");
    for (const auto& candidate : fuzzTargets()) std::fprintf(stderr, " %s", candidate.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    fs::path path(argv[i]);
    std::error_code error;
    if (fs::is_directory(path, error)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::recursive_directory_iterator(path))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) replay(*target, file, count);
    } else if (fs::is_regular_file(path, error)) {
      replay(*target, path, count);
    } else {
      std::fprintf(stderr, "replay: no such corpus %s\n", argv[i]);
      return 2;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return count > 0 ? 0 : 1;
}
