#pragma once

#include <string>
#include <vector>

namespace kelo {

// The self-test's sound: 4 s of a 1 kHz sine at 0.00003 (about −90 dBFS), 48 kHz mono
// float32 in a Core Audio Format file, which the command-line players read.
namespace AudioToneFile {

constexpr int frames = 192'000;
constexpr float level = 0.00003f;

std::vector<float> samples();
// The whole file's bytes.
std::string caf(const std::vector<float>& samples);
// Creates `path` (mode 0600, never through a link, a stale file of that name replaced) and
// writes the tone; false when that fails, leaving no file behind.
bool write(const std::string& path);

}  // namespace AudioToneFile
}  // namespace kelo
