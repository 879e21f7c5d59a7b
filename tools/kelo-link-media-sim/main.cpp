// kelo-link-media-sim: runs the link media engine's sender and receiver against each other
// through a seeded lossy channel and prints what happened as JSON. The same seed prints the
// same JSON.
//
//   kelo-link-media-sim [--seed N] [--seconds S] [--loss P] [--delay-ms D] [--jitter-ms J]
//                       [--rate-mbps R] [--up-loss P] [--lan]
//   kelo-link-media-sim fec [--k K] [--m M] [--shard-size B] [--drop i,j,...] [--seed N]
//   kelo-link-media-sim plan <payload-length> [--shard-size B]
//   kelo-link-media-sim parity
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "MediaSession.h"
#include "base/text/Json.h"
#include "link/media/fec/Fec.h"

using namespace kelo;
using namespace kk_link_media;

namespace {

struct Args {
  std::vector<std::string> words;
  std::string value(const std::string& name, const std::string& fallback) const {
    for (size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == name) return words[i + 1];
    return fallback;
  }
  double number(const std::string& name, double fallback) const {
    std::string v = value(name, "");
    return v.empty() ? fallback : std::strtod(v.c_str(), nullptr);
  }
  bool flag(const std::string& name) const {
    for (auto& w : words)
      if (w == name) return true;
    return false;
  }
};

const char kUsage[] =
    "usage: kelo-link-media-sim [--seed N] [--seconds S] [--loss P] [--up-loss P] [--delay-ms D]\n"
    "                           [--jitter-ms J] [--rate-mbps R] [--lan]\n"
    "       kelo-link-media-sim fec [--k K] [--m M] [--shard-size B] [--drop i,j,...] [--seed N]\n"
    "       kelo-link-media-sim plan <payload-length> [--shard-size B]\n"
    "       kelo-link-media-sim parity\n"
    "       kelo-link-media-sim --help | -h\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Whether words[from...] are only the given options, each followed by a value, and flags.
bool knownWords(const Args& a, size_t from, std::initializer_list<const char*> valued,
                std::initializer_list<const char*> flags = {}) {
  auto in = [](const std::string& w, std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (w == n) return true;
    return false;
  };
  for (size_t i = from; i < a.words.size(); ++i) {
    if (in(a.words[i], flags)) continue;
    if (!in(a.words[i], valued) || i + 1 >= a.words.size()) return false;
    ++i;
  }
  return true;
}

int print(const Json& j) {
  std::printf("%s\n", JsonWriter::compact(j).c_str());
  return 0;
}

int run_fec(const Args& a) {
  size_t k = size_t(a.number("--k", 32)), m = size_t(a.number("--m", 16));
  size_t size = size_t(a.number("--shard-size", 1180));
  std::mt19937_64 rng(uint64_t(a.number("--seed", 1)));
  std::vector<fec::Shard> data(k, fec::Shard(size));
  for (auto& s : data)
    for (auto& b : s) b = uint8_t(rng());
  auto parity = fec::encode_parity(std::span<const fec::Shard>(data), k, m);
  std::vector<std::optional<fec::Shard>> shards;
  for (auto& s : data) shards.emplace_back(s);
  for (auto& p : parity) shards.emplace_back(p);
  std::vector<size_t> drops;
  std::string list = a.value("--drop", "");
  if (list.empty()) {
    // By default drop as many shards as the parity can replace, data shards first.
    for (size_t i = 0; i < std::min(m, k + m); ++i) drops.push_back(i * 2 % (k + m));
  } else {
    for (size_t pos = 0; pos < list.size();) {
      size_t end = list.find(',', pos);
      drops.push_back(std::stoul(list.substr(pos, end - pos)));
      pos = end == std::string::npos ? list.size() : end + 1;
    }
  }
  Json dropped = Json::array();
  for (size_t d : drops)
    if (d < shards.size() && shards[d]) {
      shards[d].reset();
      dropped.push_back(d);
    }
  auto rebuilt = fec::recover(k, m, std::span<const std::optional<fec::Shard>>(shards));
  bool equal = rebuilt && *rebuilt == data;
  return print({{"k", k}, {"m", m}, {"shardSize", size}, {"parityShards", parity.size()}, {"dropped", dropped},
                {"recovered", bool(rebuilt)}, {"equal", equal}});
}

int run_plan(const Args& a) {
  if (a.words.size() < 2 || a.words[1].rfind("--", 0) == 0 || !knownWords(a, 2, {"--shard-size"})) return usage();
  uint64_t len = std::strtoull(a.words[1].c_str(), nullptr, 10);
  uint64_t shard = uint64_t(a.number("--shard-size", 1180));
  auto plan = fec::plan_blocks(len, shard);
  if (!plan) return print({{"length", len}, {"shardSize", shard}, {"blocks", nullptr}});
  Json blocks = Json::array();
  for (auto& b : *plan) blocks.push_back({{"offset", b.offset}, {"len", b.len}, {"k", b.k}, {"shardSize", b.shard_size}});
  return print({{"length", len}, {"shardSize", shard}, {"blocks", blocks}});
}

int run_parity() {
  fec::FecPolicy policy;
  const uint64_t ks[] = {1, 2, 4, 8, 16, 24, 32};
  Json rows = Json::array();
  for (double loss : {0.0, 0.02, 0.1, 0.3, 0.31}) {
    for (bool key : {false, true}) {
      Json counts = Json::array();
      for (uint64_t k : ks) counts.push_back(policy.parity(k, loss, key, false, false));
      rows.push_back({{"loss", loss}, {"keyframe", key}, {"parity", counts}});
    }
  }
  return print({{"k", ks}, {"rows", rows}});
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) a.words.emplace_back(argv[i]);
  if (a.flag("--help") || a.flag("-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!a.words.empty() && a.words[0] == "fec") {
    if (!knownWords(a, 1, {"--k", "--m", "--shard-size", "--drop", "--seed"})) return usage();
    return run_fec(a);
  }
  if (!a.words.empty() && a.words[0] == "plan") return run_plan(a);
  if (!a.words.empty() && a.words[0] == "parity") return a.words.size() == 1 ? run_parity() : usage();
  if (!knownWords(a, 0, {"--seed", "--seconds", "--loss", "--up-loss", "--delay-ms", "--jitter-ms", "--rate-mbps"},
                  {"--lan"}))
    return usage();
  mediasim::SessionSettings s;
  s.seed = uint64_t(a.number("--seed", 1));
  s.durationUs = Micros(a.number("--seconds", 20) * 1e6);
  s.down.loss = a.number("--loss", 0.02);
  s.up.loss = a.number("--up-loss", s.down.loss);
  s.down.delayUs = s.up.delayUs = Micros(a.number("--delay-ms", 20) * 1000);
  s.down.jitterUs = s.up.jitterUs = Micros(a.number("--jitter-ms", 2) * 1000);
  s.down.rateBps = uint64_t(a.number("--rate-mbps", 10) * 1e6);
  s.networkKind = a.flag("--lan") ? 1 : 0;
  Json out = mediasim::run_session(s).to_json();
  out["settings"] = {{"seed", s.seed},
                     {"seconds", double(s.durationUs) / 1e6},
                     {"loss", s.down.loss},
                     {"upLoss", s.up.loss},
                     {"delayMs", double(s.down.delayUs) / 1000},
                     {"jitterMs", double(s.down.jitterUs) / 1000},
                     {"rateMbps", double(s.down.rateBps) / 1e6},
                     {"lan", s.networkKind == 1}};
  return print(out);
}
