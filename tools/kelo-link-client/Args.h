#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Bad usage: the whole usage goes out and the tool exits 2.
struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Options after the command: "--name value" (repeatable ones keep every value), flags and the
// positional words in order.
struct Args {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> flags;
  std::vector<std::string> words;

  bool has(const std::string& name) const;
  std::string get(const std::string& name, const std::string& otherwise = "") const;
  const std::vector<std::string>& all(const std::string& name) const;
  uint64_t number(const std::string& name, uint64_t otherwise) const;
};

// `withValue` lists the options that take one value, `withTwo` those that take two, `flags`
// those that take none; anything else is bad usage.
Args parseArgs(int argc, char** argv, int from, const std::vector<std::string>& withValue,
               const std::vector<std::string>& withTwo, const std::vector<std::string>& flags);

void say(const std::string& line);

int serveCommand(const Args& a);
int clientCommand(const std::string& command, const Args& a);

namespace kk_link_ffi {
class LinkSession;
}
// The session script (see the usage): checked whole before anything is dialled; bad steps
// are a UsageError.
void checkSessionScript(const std::string& script);
int runSessionScript(const std::shared_ptr<kk_link_ffi::LinkSession>& session, const std::string& script);
int rtcCallCommand(const Args& a);
