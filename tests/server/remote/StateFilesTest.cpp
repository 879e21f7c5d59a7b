// The service started on a home folder whose state files are not what it wrote: FIFOs, links
// out of the folder, directories, devices, junk, cut or empty files. It starts and answers
// every time, follows no link, waits on nothing, tells neither the content nor the size of
// what it refused, and each file's rule for a broken file holds. The virtual scene named by
// KELO_VIRTUAL_SCENE is read the same way; a scene that cannot be used ends the start at once.

#include "base/Crypto.h"
#include "base/text/Json.h"
#include "support/PlantedFile.h"
#include "support/ServiceProcess.h"
#include "support/TempFolder.h"
#include "support/UnixHTTP.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace kelo {
namespace {

namespace fs = std::filesystem;

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";
const std::string otherServerId = "elsewhere-server-id-0001";

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A valid file of each kind, as a service elsewhere would have written it: what the links
// point at, and what the truncated files are cut from.
struct StateFile {
  std::string name;
  std::string good;
};

std::vector<StateFile> stateFiles() {
  Json devices = {{"version", 1},
                  {"devices",
                   {{{"id", "phone-elsewhere"}, {"name", "Elsewhere"}, {"tokenHash", std::string(64, 'a')}, {"pairedAt", 1}}}}};
  Json remote = {{"version", 2}, {"serverId", otherServerId}, {"enabled", true}, {"direct", true}, {"terminal", true}};
  Json key = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", std::string(43, 'B')}, {"kid", "k1"}};
  Json account = {{"v", 1},
                  {"server", "https://accounts.example"},
                  {"keys", Json::array({key})},
                  {"account", {{"id", "a_0123456789"}, {"name", "Elsewhere"}}},
                  {"linkId", std::string(64, 'c')}};
  return {{"devices.json", devices.dump()},
          {"remote.json", remote.dump()},
          {"account.json", account.dump()},
          {"tls-key.der", crypto::generateP256Key()},
          {"link-key", std::string(32, '\x07')}};
}

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
  }

  // `scene` for KELO_VIRTUAL_SCENE; empty: the default scene.
  std::vector<std::string> environment(const std::string& home, const std::string& scene = "") {
    return {"HOME=" + home, "KELO_HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/run", "KELO_PLATFORM=virtual",
            "KELO_AUDIO_BACKEND=virtual", "KELO_VIRTUAL_SCENE=" + scene, "KELO_LINK_PORT=0", "KELO_LINK_RELAYS=off",
            "KELO_LINK_STUN=off", "KELO_LINK_RTC_PORT=off", "KELO_PORTMAP=off", "KELO_SIGNAL_URL=off"};
  }
};

TEST_F(StateFiles, EachBrokenOrPlantedFileGetsItsRuleAndTheServiceAnswers) {
  const auto files = stateFiles();
  for (Planted kind : allPlanted()) {
    SCOPED_TRACE(plantedName(kind));
    TempFolder home("kelo-state"), elsewhere("kelo-elsewhere");
    fs::create_directories(home / "run");
    std::optional<std::string> unmade;
    for (const auto& file : files)
      if (!unmade) unmade = plant(kind, home / file.name, file.good, elsewhere / file.name);
    if (unmade) {
      std::cout << "skipped " << plantedName(kind) << ": " << *unmade << "\n";
      continue;
    }
    std::vector<unsigned> typeBefore;
    for (const auto& file : files) typeBefore.push_back(fileType(home / file.name));

    const std::string socket = home / "k.sock";
    ServiceProcess service(binary, {"--socket", socket, "--remote"}, environment(home.path));
    ASSERT_TRUE(service.waitForLine("listening on " + socket));
    EXPECT_EQ(unixHTTP(socket, "GET", "/status").status, 200);
    Json remote = parseJson(unixHTTP(socket, "GET", "/remote").body);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
    std::vector<std::string> log = service.messages();
    auto logged = [&](const std::string& start) {
      for (const auto& line : log)
        if (line.rfind(start, 0) == 0) return line;
      return std::string();
    };
    std::string all;
    for (const auto& line : log) all += line + "\n";
    SCOPED_TRACE(all);

    // devices.json: moved aside as it was (a link stays a link), no device taken from it.
    std::string devices = home / "devices.json";
    std::string movedLine = logged("remote: cannot read " + devices + " (");
    EXPECT_NE(movedLine.find("moved it to " + devices + ".bad and started with no devices"), std::string::npos)
        << movedLine;
    EXPECT_EQ(fileType(devices + ".bad"), typeBefore[0]);
    EXPECT_EQ(remote["devices"], Json::array());

    // remote.json: defaults with a fresh server id, saved over what was there (not through it).
    EXPECT_NE(remote["serverId"], otherServerId);
    EXPECT_EQ(remote["serverId"].get<std::string>().size(), 22u);
    std::string settings = home / "remote.json";
    if (kind != Planted::directory) {
      EXPECT_EQ(parseJson(contentOf(settings))["serverId"], remote["serverId"]);
    }

    // account.json: a broken membership; tls-key.der: no identity, said in one line;
    // link-key: no link key, said in one line. All three stay as they were.
    EXPECT_TRUE(remote["account"]["account"].is_null());
    EXPECT_FALSE(remote.contains("fingerprint"));
    std::string key = home / "tls-key.der";
    EXPECT_EQ(remote.value("error", "").rfind("cannot use the identity key " + key + ": ", 0), 0u) << remote.dump();
    EXPECT_FALSE(logged("remote: off: no identity (cannot use the identity key " + key + ": ").empty());
    EXPECT_FALSE(logged("remote: no link key at " + (home / "link-key") + " (").empty());
    for (size_t i = 2; i < files.size(); ++i) EXPECT_EQ(fileType(home / files[i].name), typeBefore[i]) << files[i].name;

    // Nothing that a link led to was read, so nothing of it shows: not the other files, not
    // the root-only one, not a size.
    if (kind == Planted::linkOutside) {
      for (const auto& file : files) EXPECT_EQ(contentOf(elsewhere / file.name), file.good) << file.name;
    }
    if (!isReadable(kind)) {
      EXPECT_EQ(all.find("bytes ("), std::string::npos);
      EXPECT_EQ(all.find("root:"), std::string::npos);
      EXPECT_EQ(all.find("268435456"), std::string::npos);
      EXPECT_EQ(all.find(otherServerId), std::string::npos);
    }
  }
}

TEST_F(StateFiles, AnUnusableSceneEndsTheStartAtOnceWithOneLine) {
  const std::string good = R"({"displays":[{"id":3,"width":800,"height":600}]})";
  for (Planted kind : allPlanted()) {
    SCOPED_TRACE(plantedName(kind));
    TempFolder home("kelo-scene"), elsewhere("kelo-elsewhere");
    fs::create_directories(home / "run");
    std::string scene = home / "scene.json";
    if (auto unmade = plant(kind, scene, good, elsewhere / "scene.json")) {
      std::cout << "skipped " << plantedName(kind) << ": " << *unmade << "\n";
      continue;
    }
    ServiceProcess service(binary, {"--socket", home / "k.sock"}, environment(home.path, scene));
    // A scene read through the link would start the service instead.
    EXPECT_TRUE(service.waitForLine("virtual scene " + scene + ": "));
    EXPECT_EQ(service.wait(), 1);
    std::string all;
    for (const auto& line : service.messages()) all += line + "\n";
    if (!isReadable(kind)) {
      EXPECT_NE(all.find("virtual scene " + scene + ": cannot read: "), std::string::npos) << all;
      EXPECT_EQ(all.find("root:"), std::string::npos) << all;
    }
    EXPECT_FALSE(fs::exists(home / "k.sock"));
  }
}

}  // namespace
}  // namespace kelo
