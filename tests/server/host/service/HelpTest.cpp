// kelo-desk --help from outside: what a new user reads before anything else.
#include "support/ShellCommand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelo {
namespace {

namespace fs = std::filesystem;

const std::string binary = KELO_BINARY_DIR "/src/main/kelo-desk";

// Standard output of kelo-desk with `arguments`, bounded in time; standard error is dropped.
testing::ShellResult runDesk(const std::string& arguments) {
  return testing::runShell("timeout 60 '" + binary + "' " + arguments + " 2>/dev/null </dev/null");
}

TEST(DeskHelp, EveryWayOfAskingPrintsTheSameHelpAndExitsZero) {
  testing::ShellResult help = runDesk("--help");
  ASSERT_EQ(help.status, 0);
  for (const char* arguments : {"-h", "--app --help", "--socket /nonexistent/k.sock --remote -h", "--bogus --help"}) {
    testing::ShellResult other = runDesk(arguments);
    EXPECT_EQ(other.status, 0) << arguments;
    EXPECT_EQ(other.output, help.output) << arguments;
  }
  // The modes and every option, each at the start of a line of its own.
  for (const char* line : {"  tray app (no arguments, or --app alone)\n", "  service (--socket <path>)\n",
                           "  --socket <path>\n", "  --exit-on-stdin-eof\n", "  --remote\n", "  --no-link\n",
                           "  --app\n", "  -h, --help\n"}) {
    EXPECT_NE(help.output.find(line), std::string::npos) << line;
  }
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

std::vector<std::string> without(const std::set<std::string>& names, const std::set<std::string>& taken) {
  std::vector<std::string> out;
  std::set_difference(names.begin(), names.end(), taken.begin(), taken.end(), std::back_inserter(out));
  return out;
}

// The variables the sources read: each getenv or environmentValue call with its name written
// out. A call with any other argument, or a lookup in an environment map by hand, is reported
// in `strays` as "file: text" unless `throughParameters` names its file.
struct SourceReads {
  std::set<std::string> names;
  std::vector<std::string> strays;
};

SourceReads scanSources(const fs::path& root, const std::map<std::string, std::string>& throughParameters) {
  const std::regex literal(R"re((?:getenv|environmentValue)\s*\(\s*(?:[A-Za-z_][\w.]*\s*,\s*)?"([A-Z][A-Z0-9_]*)"\s*\))re");
  const std::regex call(R"re(\b(getenv|environmentValue)\s*\()re");
  const std::regex byHand(R"re((\w*[eE]nv\w*\s*(?:\.|->)\s*(?:find|contains|count|at)\s*\(|processEnvironment\(\)\s*[.\[]))re");
  const std::regex commentLine(R"(\n[ \t]*//[^\n]*)");
  SourceReads out;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h" && extension != ".c")) continue;
    std::string relative = fs::relative(entry.path(), root).string();
    // The helpers themselves.
    if (relative == "src/base/system/Environment.h" || relative == "src/base/system/Environment.cpp") continue;
    std::string text = std::regex_replace("\n" + readFile(entry.path()), commentLine, "");
    std::set<std::string> named = matches(text, literal);
    out.names.insert(named.begin(), named.end());
    size_t literals = std::distance(std::sregex_iterator(text.begin(), text.end(), literal), std::sregex_iterator());
    size_t calls = std::distance(std::sregex_iterator(text.begin(), text.end(), call), std::sregex_iterator());
    if (calls > literals) {
      if (auto found = throughParameters.find(relative); found != throughParameters.end()) {
        out.names.insert(found->second);
      } else {
        out.strays.push_back(relative + ": a variable read by a name that is not written out");
      }
    }
    for (const auto& hand : matches(text, byHand)) out.strays.push_back(relative + ": " + hand);
  }
  return out;
}

TEST(DeskHelp, TheHelpTheReadmeAndTheSourcesNameTheSameVariables) {
  testing::ShellResult help = runDesk("--help");
  ASSERT_EQ(help.status, 0);
  const std::regex helpLine(R"(\n  ([A-Z][A-Z0-9_]*) \(default: )");
  std::set<std::string> helped = matches(help.output, helpLine);

  std::string readme = readFile(fs::path(KELO_SOURCE_DIR) / "README.md");
  size_t start = readme.find("\n## Configuration\n");
  ASSERT_NE(start, std::string::npos) << "README.md has no Configuration section";
  std::string configuration = readme.substr(start, readme.find("\n## ", start + 1) - start);
  std::set<std::string> documented = matches(configuration, std::regex(R"(\n\| `([A-Z][A-Z0-9_]*)` \|)"));

  // The service's re-launch marker is named by the program's entry and read through a field.
  SourceReads read = scanSources(KELO_SOURCE_DIR, {{"src/server/host/service/ServiceHost.cpp", "KELO_DISCLAIMED"}});
  EXPECT_EQ(read.strays, std::vector<std::string>{});
  // Switches of the tests alone.
  for (const char* testOnly : {"KK_LINK_TEST_CLOCK"}) EXPECT_EQ(read.names.erase(testOnly), 1u) << testOnly;

  EXPECT_GT(helped.size(), 20u) << help.output;
  using Names = std::vector<std::string>;
  EXPECT_EQ(without(helped, documented), Names{}) << "in --help, not in the README's configuration tables";
  EXPECT_EQ(without(documented, helped), Names{}) << "in the README's configuration tables, not in --help";
  EXPECT_EQ(without(read.names, helped), Names{}) << "read by the sources, not in --help";
  EXPECT_EQ(without(helped, read.names), Names{}) << "in --help, read nowhere";
}

}  // namespace
}  // namespace kelo
