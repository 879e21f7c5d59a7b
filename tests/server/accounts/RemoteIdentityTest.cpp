#include "server/accounts/RemoteIdentity.h"

#include "base/Crypto.h"
#include "base/system/PrivateFile.h"
#include "server/host/service/ScreenServiceError.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kelo {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ScreenServiceError& e) {
    return e.what();
  }
  return "no failure";
}

TEST(RemoteIdentity, MadeOnceAndKeptAcrossLoads) {
  TempFolder home("kelo-identity");
  RemoteIdentity first = RemoteIdentity::loadOrCreate(home.path.string());
  std::string file = home / "tls-key.der";
  EXPECT_EQ(readFile(file).size(), 97u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  ASSERT_EQ(first.fingerprint.size(), 71u);
  EXPECT_EQ(first.fingerprint.substr(0, 7), "sha256:");
  // From the public point, never from the whole file.
  EXPECT_EQ(first.fingerprint, crypto::fingerprint(first.signingKey.substr(0, 65)));
  EXPECT_NE(first.fingerprint, crypto::fingerprint(first.signingKey));
  RemoteIdentity again = RemoteIdentity::loadOrCreate(home.path.string());
  EXPECT_EQ(again.fingerprint, first.fingerprint);
  EXPECT_EQ(again.signingKey, first.signingKey);
}

TEST(RemoteIdentity, AnUnusableKeyFileFailsAndStaysAsItIs) {
  TempFolder home("kelo-identity");
  std::string file = home / "tls-key.der";
  std::string key = crypto::generateP256Key();
  std::string flipped = key;
  flipped[96] = char(flipped[96] ^ 0x5a);
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"cut to 96 bytes", key.substr(0, 96), "not a P-256 key: not 97 bytes (96)"},
      {"empty", "", "not a P-256 key: not 97 bytes (0)"},
      {"another scalar", flipped, "not a P-256 key: the public point does not belong to the scalar"},
  };
  for (const auto& c : cases) {
    writePrivateFileAtomically(file, c.bytes);
    EXPECT_EQ(failureOf([&] { RemoteIdentity::loadOrCreate(home.path.string()); }),
              "cannot use the identity key " + file + ": " + c.reason)
        << c.name;
    EXPECT_EQ(readFile(file), c.bytes) << c.name;
  }
  // A read that fails (here a folder in the key's place) must not make a new identity.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(failureOf([&] { RemoteIdentity::loadOrCreate(home.path.string()); }),
            "cannot use the identity key " + file + ": not a regular file");
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(RemoteIdentity, WritePrivateIsAtomicAndNamesItsFailure) {
  TempFolder home("kelo-identity");
  std::string file = home / "state.json";
  RemoteIdentity::writePrivate("one", file);
  RemoteIdentity::writePrivate("two", file);
  EXPECT_EQ(readFile(file), "two");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  std::string nowhere = home / "missing/state.json";
  EXPECT_EQ(failureOf([&] { RemoteIdentity::writePrivate("x", nowhere); }),
            "cannot write " + nowhere + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(home / "missing"));
  EXPECT_EQ(failureOf([&] { RemoteIdentity::loadOrCreate((home / "missing").c_str()); }),
            "cannot write " + home / "missing/tls-key.der" + ": No such file or directory");

  // A rename onto a folder fails after the temporary file was written; it must not stay.
  std::filesystem::create_directory(home / "taken");
  std::filesystem::create_directory(home / "taken/inner");
  EXPECT_EQ(failureOf([&] { RemoteIdentity::writePrivate("x", home / "taken"); }),
            "cannot write " + home / "taken" + ": Is a directory");
  EXPECT_FALSE(std::filesystem::exists(home / "taken.tmp"));
}

}  // namespace
}  // namespace kelo
