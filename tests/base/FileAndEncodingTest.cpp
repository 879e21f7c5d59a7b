#include "base/text/Encoding.h"
#include "base/Log.h"
#include "base/system/PrivateFile.h"
#include "support/PlantedFile.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

namespace kelo {
namespace {

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/kelo-test-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(PrivateFile, WritesMode0600AndReplacesStaleTemp) {
  TempDir dir;
  std::string path = dir.path + "/state.json";
  std::string stale = path + ".tmp";
  ::close(::open(stale.c_str(), O_CREAT | O_WRONLY, 0644));
  writePrivateFileAtomically(path, "first");
  writePrivateFileAtomically(path, "second");
  EXPECT_EQ(readFile(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST(PrivateFile, SymlinkAtTempIsRemovedNotFollowed) {
  TempDir dir;
  std::string victim = dir.path + "/victim";
  writePrivateFileAtomically(victim, "keep");
  std::string path = dir.path + "/key";
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  writePrivateFileAtomically(path, "secret");
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_EQ(readFile(path), "secret");
}

TEST(PrivateFile, MissingFolderThrows) {
  EXPECT_THROW(writePrivateFileAtomically("/nonexistent-kelo/x", "a"), std::system_error);
}

TEST(PrivateFile, ReadsOnlyThisUsersRegularFilesAndNeverWaits) {
  TempFolder home("kelo-private"), elsewhere("kelo-elsewhere");
  const std::string good = "{\"serverId\": \"elsewhere-0123456789\"}";
  for (Planted kind : allPlanted()) {
    SCOPED_TRACE(plantedName(kind));
    std::string path = home / "state.json";
    std::string outside = elsewhere / "state.json";
    if (auto unmade = plant(kind, path, good, outside)) {
      std::cout << "skipped " << plantedName(kind) << ": " << *unmade << "\n";
      continue;
    }
    if (isReadable(kind)) {
      EXPECT_EQ(readPrivateFile(path), kind == Planted::empty ? "" : good.substr(0, good.size() / 2));
    } else {
      try {
        readPrivateFile(path);
        ADD_FAILURE() << "read";
      } catch (const PrivateFileError& refused) {
        // A device may be one the system does not let this process open at all.
        if (kind != Planted::device || refused.kind() != PrivateFileError::Kind::failed) {
          EXPECT_EQ(refused.kind(), PrivateFileError::Kind::refused);
        }
        EXPECT_EQ(std::string(refused.what()), path + ": " + refused.reason());
        // What the link points at is no business of the log's, nor is the size of the junk.
        std::error_code ignored;
        for (const std::string& target : {outside, std::string("/etc/shadow"), path}) {
          auto size = std::filesystem::file_size(target, ignored);
          if (!ignored && size > 0) {
            EXPECT_EQ(refused.reason().find(std::to_string(size)), std::string::npos);
          }
        }
        static const std::set<std::string> reasons{"a symbolic link, not followed", "not a regular file",
                                                   "larger than 8 MiB"};
        if (refused.kind() == PrivateFileError::Kind::refused) {
          EXPECT_EQ(reasons.count(refused.reason()), 1u) << refused.reason();
        }
      }
    }
    std::filesystem::remove_all(path);
    std::filesystem::remove(outside);
  }
}

TEST(PrivateFile, ReadRefusesPastTheLimitAndSaysWhatIsMissing) {
  TempFolder home("kelo-private");
  auto failure = [](const std::string& path, size_t limit) -> std::pair<PrivateFileError::Kind, std::string> {
    try {
      readPrivateFile(path, limit);
    } catch (const PrivateFileError& e) {
      return {e.kind(), e.reason()};
    }
    return {PrivateFileError::Kind::failed, "read"};
  };
  std::ofstream(home / "sixteen") << std::string(16, 'x');
  EXPECT_EQ(readPrivateFile(home / "sixteen", 16), std::string(16, 'x'));
  EXPECT_EQ(failure(home / "sixteen", 15), std::make_pair(PrivateFileError::Kind::refused, std::string("larger than 15 bytes")));
  EXPECT_EQ(failure(home / "none", 16), std::make_pair(PrivateFileError::Kind::missing, std::string(std::strerror(ENOENT))));
  // A link that leads nowhere is still a link: not "missing", so nothing is made in its place.
  ASSERT_EQ(::symlink((home / "none").c_str(), (home / "dangling").c_str()), 0);
  EXPECT_EQ(failure(home / "dangling", 16).first, PrivateFileError::Kind::refused);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((home / "sixteen").c_str(), 65534, 65534), 0);
    EXPECT_EQ(failure(home / "sixteen", 16),
              std::make_pair(PrivateFileError::Kind::refused, std::string("not owned by this user")));
  }
}

TEST(Encoding, Base64AndHexRoundTripAndRejectGarbage) {
  struct Case {
    std::string raw, b64, hex;
  } cases[] = {{"", "", ""}, {"f", "Zg==", "66"}, {"fo", "Zm8=", "666f"}, {"foo", "Zm9v", "666f6f"},
               {std::string("\0\xff", 2), "AP8=", "00ff"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.b64);
    EXPECT_EQ(base64Decode(c.b64), c.raw);
    EXPECT_EQ(hexEncode(c.raw), c.hex);
    EXPECT_EQ(hexDecode(c.hex), c.raw);
  }
  EXPECT_EQ(base64Decode("Zg="), std::nullopt);
  EXPECT_EQ(base64Decode("Z$=="), std::nullopt);
  EXPECT_EQ(hexDecode("0g"), std::nullopt);
  EXPECT_EQ(hexDecode("0"), std::nullopt);
}

TEST(Encoding, EscapeForLogEscapesControlsAndCaps) {
  EXPECT_EQ(escapeForLog("a\nb\x01"), "a\\nb\\x01");
  EXPECT_EQ(escapeForLog("abcdef", 3), "abc…");
  EXPECT_EQ(escapeForLog("ab\xc3\xa9", 3), "ab…");
}

TEST(Log, DefaultSinkWritesWholeLinesWithNameAndPid) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) log("line " + std::to_string(t) + std::string(100, 'x'));
    });
  for (auto& th : threads) th.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, n);
  ::close(fds[0]);
  std::string prefix = Log::name() + "[" + std::to_string(::getpid()) + "]: line ";
  size_t lines = 0, pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(pos, end - pos);
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_EQ(line.size(), prefix.size() + 1 + 100);
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace kelo
