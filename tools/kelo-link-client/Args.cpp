#include "Args.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace {
bool listed(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}
}  // namespace

bool Args::has(const std::string& name) const {
  return values.count(name) != 0 || std::find(flags.begin(), flags.end(), name) != flags.end();
}

std::string Args::get(const std::string& name, const std::string& otherwise) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? otherwise : it->second.back();
}

const std::vector<std::string>& Args::all(const std::string& name) const {
  static const std::vector<std::string> none;
  auto it = values.find(name);
  return it == values.end() ? none : it->second;
}

uint64_t Args::number(const std::string& name, uint64_t otherwise) const {
  if (!has(name)) return otherwise;
  std::string text = get(name);
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || error != std::errc() ||
      end != text.data() + text.size())
    throw UsageError(name + " takes a number, not " + text);
  return value;
}

Args parseArgs(int argc, char** argv, int from, const std::vector<std::string>& withValue,
               const std::vector<std::string>& withTwo, const std::vector<std::string>& flags) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string w = argv[i];
    if (listed(flags, w)) {
      a.flags.push_back(w);
    } else if (listed(withValue, w)) {
      if (i + 1 >= argc) throw UsageError(w + " needs a value");
      a.values[w].push_back(argv[++i]);
    } else if (listed(withTwo, w)) {
      if (i + 2 >= argc) throw UsageError(w + " needs two values");
      a.values[w].push_back(argv[i + 1]);
      a.values[w].push_back(argv[i + 2]);
      i += 2;
    } else if (w.rfind("--", 0) == 0) {
      throw UsageError("unknown option " + w);
    } else {
      a.words.push_back(w);
    }
  }
  return a;
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
