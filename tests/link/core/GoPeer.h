#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kk_link::test {

// The independent Go QUIC peer, built once per test binary from Debian's Go source tree
// (GOPATH mode, nothing downloaded); empty when it cannot be built here.
inline std::string goPeer() {
  static const std::string path = [] {
    std::string out = std::string(KELO_BINARY_DIR) + "/kk-gopeer";
    std::string src = std::string(KELO_SOURCE_DIR) + "/tests/link/core/gopeer/main.go";
    if (!std::filesystem::exists("/usr/share/gocode/src/github.com/lucas-clemente/quic-go")) return std::string();
    std::string tmp = out + ".tmp" + std::to_string(getpid());
    std::string cmd = "cd '" + std::string(KELO_BINARY_DIR) + "' && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE='" +
                      KELO_BINARY_DIR + "/gocache' GOFLAGS= go build -o '" + tmp + "' '" + src + "' >/dev/null 2>&1";
    // Test processes may build at once: each builds its own file and renames it in place.
    if (std::system(cmd.c_str()) != 0) return std::string();
    std::filesystem::rename(tmp, out);
    return out;
  }();
  return path;
}

}  // namespace kk_link::test
