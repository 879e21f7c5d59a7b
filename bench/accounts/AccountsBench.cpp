// Who may come in, and how fast it is decided:
//   - authenticateLink of a pinned token among 32 paired devices, beside one bare SHA-256 of
//     a token in the same run (goal: within 3x);
//   - a pairing by code with its synced save of devices.json;
//   - an authority round trip: an admission asked of the authority, its "auth" line read by a
//     host on a real GET /link/authority stream, the host's POST /link/authority/answer, and
//     the decision back (goal: under 5 ms on loopback), beside one bare local request;
//   - the check of an account ticket (`AccountMembership::verify`: parts, header, key, EdDSA
//     signature, claims) beside a bare Ed25519 verify of the same token (goal: within 1.5x);
//   - `redeem` of a valid ticket (no request: the membership is synced), each with its own
//     "jti", beside a bare Ed25519 verify of the same token (goal: within 1.5x);
//   - the requests of one sync round against kelo-fake-account-server (goal: one long poll
//     per round, an update only when the self information changed).
//
//   kelo_bench_accounts
#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "server/accounts/AccountMembership.h"
#include "base/Log.h"
#include "../../tests/support/FakeAccountServer.h"
#include "server/accounts/LinkAuthority.h"
#include "server/accounts/RemoteDevices.h"
#include "server/host/http/HTTPServer.h"
#include "server/host/routes/Router.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kelo;
using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += size_t(n);
  }
}

// One POST on its own connection, read to the server's close; the status code.
int post(const std::string& socket, const std::string& path, const std::string& body) {
  int fd = connectTo(socket);
  if (fd < 0) return 0;
  sendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, size_t(n));
  ::close(fd);
  return reply.size() >= 12 ? std::atoi(reply.c_str() + 9) : 0;
}

void benchAuthenticateLink(const std::string& folder) {
  RemoteDevices devices(folder + "/devices.json", Clock::real());
  std::string token;
  for (int i = 0; i < 32; ++i) {
    auto code = devices.startPairing();
    token = devices.pair(code.code, "device-" + std::to_string(1000 + i), "Phone", std::string(64, 'a'));
  }
  const std::string key(64, 'a');
  devices.authenticateLink(token, key);  // the first stamp saves; the rest stay in memory
  // Alternating batches, the best of each kept: other work on the machine only slows a batch.
  const int rounds = 100'000;
  double registry = 1e9, bare = 1e9;
  size_t accepted = 0, sink = 0;
  for (int batch = 0; batch < 5; ++batch) {
    auto start = SteadyClock::now();
    for (int i = 0; i < rounds; ++i)
      accepted += devices.authenticateLink(token, key).outcome == RemoteDevices::LinkCheck::Outcome::accepted;
    registry = std::min(registry, secondsSince(start) / rounds * 1e9);
    start = SteadyClock::now();
    for (int i = 0; i < rounds; ++i) sink += uint8_t(crypto::sha256(token)[0]);
    bare = std::min(bare, secondsSince(start) / rounds * 1e9);
  }
  std::printf("authenticateLink among 32 devices: %.0f ns   bare SHA-256 of a token: %.0f ns   ratio %.2fx%s\n",
              registry, bare, registry / bare, accepted == size_t(5 * rounds) && sink > 0 ? "" : "  (MISMATCH)");
}

void benchTicketCheck() {
  const std::string seed(32, '\x03');
  const std::string publicKey = crypto::ed25519PublicKey(seed);
  const std::vector<AccountMembership::Key> keys = {{"k1", base64UrlEncode(publicKey), std::nullopt}};
  const int64_t now = 1'700'000'000;
  Json header = {{"typ", "kelo-ticket+jwt"}, {"alg", "EdDSA"}, {"kid", "k1"}};
  Json claims = {{"iss", "https://accounts.example"}, {"sub", "dev-0001"}, {"iat", now - 5}, {"exp", now + 60},
                 {"acc", "a_0123456789"}, {"dev", "dev-0001"}, {"sx", now + 86'400}, {"jti", "t-123456"}};
  const std::string input =
      base64UrlEncode(JsonWriter::serialized(header)) + "." + base64UrlEncode(JsonWriter::serialized(claims));
  const std::string signature = crypto::ed25519Sign(seed, publicKey, input);
  const std::string token = input + "." + base64UrlEncode(signature);
  const int rounds = 5'000;
  double checked = 1e9, bare = 1e9;
  size_t accepted = 0, verified = 0;
  for (int batch = 0; batch < 5; ++batch) {
    auto start = SteadyClock::now();
    for (int i = 0; i < rounds; ++i)
      accepted += AccountMembership::verifyAt(token, "kelo-ticket+jwt", keys, "https://accounts.example", now).size() > 0;
    checked = std::min(checked, secondsSince(start) / rounds * 1e6);
    start = SteadyClock::now();
    for (int i = 0; i < rounds; ++i) verified += crypto::ed25519Verify(publicKey, input, signature);
    bare = std::min(bare, secondsSince(start) / rounds * 1e6);
  }
  std::printf("ticket check: %.1f us (%.0f per second)   bare Ed25519 verify: %.1f us   ratio %.2fx%s\n", checked,
              1e6 / checked, bare, checked / bare,
              accepted == size_t(5 * rounds) && verified == size_t(5 * rounds) ? "" : "  (MISMATCH)");
}

void benchRedeem(const std::string& folder) {
  const std::string seed(32, '\x03'), linkSeed(32, '\x04');
  const std::string publicKey = crypto::ed25519PublicKey(seed);
  const std::string linkId = hexEncode(crypto::ed25519PublicKey(linkSeed));
  const std::string server = "https://accounts.example";
  const int64_t now = 1'700'000'000;
  std::ofstream(folder + "/redeem-link-key", std::ios::binary) << linkSeed;
  AccountMembership::Record record;
  record.server = server;
  record.keys = {{"k1", base64UrlEncode(publicKey), std::nullopt}};
  record.accountId = "a_0123456789";
  record.linkId = linkId;
  record.joinedAt = record.since = double(now - 3600) * 1000;
  record.synced = true;
  record.version = 1;
  std::ofstream(folder + "/redeem-account.json") << AccountMembership::fileText(record, "kelo");
  ManualClock clock(0, now * 1000);
  AccountMembership membership({folder + "/redeem-account.json", folder + "/redeem-link-key", "kelo", &clock, nullptr,
                                nullptr});
  const int rounds = 4'000;
  std::vector<std::pair<std::string, std::string>> tokens;  // token, signing input
  for (int i = 0; i < 5 * rounds; ++i) {
    Json header = {{"typ", "kelo-ticket+jwt"}, {"alg", "EdDSA"}, {"kid", "k1"}};
    Json claims = {{"iss", server},    {"sub", "a_0123456789"}, {"aud", linkId},
                   {"iat", now - 5},   {"exp", now + 55},       {"jti", "t-" + std::to_string(i)},
                   {"dev", {{"id", "dev-0001"}, {"name", "Phone"}}}};
    std::string input =
        base64UrlEncode(JsonWriter::serialized(header)) + "." + base64UrlEncode(JsonWriter::serialized(claims));
    tokens.emplace_back(input + "." + base64UrlEncode(crypto::ed25519Sign(seed, publicKey, input)), input);
  }
  double redeemed = 1e9, bare = 1e9;
  size_t accepted = 0, verified = 0;
  for (int batch = 0; batch < 5; ++batch) {
    auto start = SteadyClock::now();
    for (int i = 0; i < rounds; ++i) {
      try {
        accepted += !membership.redeem(tokens[size_t(batch * rounds + i)].first).account.empty();
      } catch (const AccountMembership::Failure&) {
      }
    }
    redeemed = std::min(redeemed, secondsSince(start) / rounds * 1e6);
    start = SteadyClock::now();
    for (int i = 0; i < rounds; ++i) {
      const auto& [token, input] = tokens[size_t(batch * rounds + i)];
      auto signature = base64UrlDecode(token.substr(input.size() + 1));
      verified += crypto::ed25519Verify(publicKey, input, *signature);
    }
    bare = std::min(bare, secondsSince(start) / rounds * 1e6);
  }
  std::printf("ticket redeem: %.1f us (%.0f per second)   bare Ed25519 verify: %.1f us   ratio %.2fx%s\n", redeemed,
              1e6 / redeemed, bare, redeemed / bare,
              accepted == size_t(5 * rounds) && verified == size_t(5 * rounds) ? "" : "  (MISMATCH)");
}

// The fake's log entries of one method and path prefix.
size_t requestsTo(int port, const std::string& method, const std::string& prefix) {
  std::string out;
  FILE* pipe = ::popen(("curl -s http://127.0.0.1:" + std::to_string(port) + "/test/log").c_str(), "r");
  if (!pipe) return 0;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  size_t count = 0;
  Json log = parseJson(out);
  if (!log.is_object()) return 0;
  for (auto& entry : log["log"])
    if (entry["method"] == method && entry["path"].get<std::string>().rfind(prefix, 0) == 0) ++count;
  return count;
}

void benchSyncRound(const std::string& folder, const std::string& fakeBinary) {
  if (!std::filesystem::exists(fakeBinary)) {
    std::printf("sync round: skipped (%s is not built)\n", fakeBinary.c_str());
    return;
  }
  FakeAccountServer fake(fakeBinary);
  const std::string linkSeed(32, '\x05');
  std::ofstream(folder + "/sync-link-key", std::ios::binary) << linkSeed;
  std::mutex nameLock;
  std::string name = "Bench";
  CurlAccountHttp carrier;
  AccountMembership membership({folder + "/sync-account.json", folder + "/sync-link-key", "kelo", nullptr, &carrier, [&] {
                                  std::lock_guard guard(nameLock);
                                  return std::optional<AccountMembership::SelfInfo>(AccountMembership::SelfInfo{
                                      hexEncode(crypto::ed25519PublicKey(linkSeed)), name, {}, {}, Json::object()});
                                }});
  membership.waitS = 1;
  membership.joinWithKey(fake.origin(), fake.joinKey);
  membership.start();
  const double seconds = 4;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  size_t polls = requestsTo(fake.port, "GET", "/v1/computer/revocations");
  size_t updates = requestsTo(fake.port, "POST", "/v1/computer/update");
  {
    std::lock_guard guard(nameLock);
    name = "Bench renamed";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  size_t updatesAfter = requestsTo(fake.port, "POST", "/v1/computer/update");
  size_t pollsAfter = requestsTo(fake.port, "GET", "/v1/computer/revocations");
  membership.stop();
  carrier.stop();
  // A round is one long poll of waitS seconds (the first answers at once: its list is new).
  double rounds = double(polls);
  std::printf("sync round (1 s long polls, %.0f s): %.0f rounds, %.2f requests per round (%zu long polls, %zu updates)"
              "   goal 1.00, ratio %.2fx; after a change of the self: %zu update(s) in %zu more rounds\n",
              seconds, rounds, double(polls + updates) / rounds, polls, updates, double(polls + updates) / rounds,
              updatesAfter - updates, pollsAfter - polls);
}

void benchPairing(const std::string& folder) {
  RemoteDevices devices(folder + "/pairing.json", Clock::real());
  for (int i = 0; i < 31; ++i) {
    auto code = devices.startPairing();
    devices.pair(code.code, "device-" + std::to_string(1000 + i), "Phone", std::nullopt);
  }
  std::vector<double> times;
  for (int i = 0; i < 40; ++i) {
    auto code = devices.startPairing();
    auto start = SteadyClock::now();
    devices.pair(code.code, "phone-repaired", "Phone", std::nullopt);
    times.push_back(secondsSince(start) * 1e3);
  }
  std::printf("pairing with its synced save (32 devices): median %.2f ms   p90 %.2f ms\n", median(times),
              percentile(times, 0.9));
}

void benchAuthorityRoundTrip(const std::string& folder) {
  std::string socket = folder + "/s.sock";
  auto authority = std::make_shared<LinkAuthority>(Clock::real());
  LinkAuthority::setCurrent(authority);
  HTTPServer server(socket, Router::handle);
  server.start();

  // The authority host: reads its stream and answers every admission on a new connection.
  int stream = connectTo(socket);
  sendAll(stream, "GET /link/authority HTTP/1.1\r\nHost: x\r\n\r\n");
  std::promise<void> attached;
  std::thread host([&] {
    std::string buffer;
    char chunk[4096];
    bool headDone = false;
    for (;;) {
      ssize_t n = ::recv(stream, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, size_t(n));
      if (!headDone) {
        auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        buffer.erase(0, end + 4);
        headDone = true;
        attached.set_value();
      }
      for (size_t at; (at = buffer.find('\n')) != std::string::npos;) {
        Json line = parseJson(std::string_view(buffer).substr(0, at));
        buffer.erase(0, at + 1);
        if (line.value("type", "") != "auth") continue;
        Json answer{{"id", line["id"]}, {"ok", true}, {"principal", {{"device", {{"id", "dev-1"}}}}}};
        post(socket, "/link/authority/answer", answer.dump());
      }
    }
  });

  // The head is written once the host is attached.
  attached.get_future().wait();
  std::vector<double> trips, bare;
  for (int i = 0; i < 300; ++i) {
    std::promise<bool> decided;
    auto start = SteadyClock::now();
    authority->authorize("pair CODE", Json{{"id", "phone-0001"}, {"name", "Phone"}}, std::nullopt,
                         [&](const LinkAuthority::Decision& d) { decided.set_value(d.accepted); });
    bool accepted = decided.get_future().get();
    double ms = secondsSince(start) * 1e3;
    if (!accepted) {
      std::printf("authority round trip: refused (the host is not attached)\n");
      break;
    }
    if (i >= 20) trips.push_back(ms);
    start = SteadyClock::now();
    post(socket, "/link/control", R"({"holder":null})");
    if (i >= 20) bare.push_back(secondsSince(start) * 1e3);
  }
  if (!trips.empty()) {
    std::printf("authority round trip: median %.3f ms   p99 %.3f ms   bare local request: median %.3f ms   "
                "ratio %.2fx\n",
                median(trips), percentile(trips, 0.99), median(bare), median(trips) / median(bare));
  }
  ::shutdown(stream, SHUT_RDWR);
  host.join();
  ::close(stream);
  server.stop();
  LinkAuthority::setCurrent(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  kelo::Log::setSink([](std::string_view) {});
  std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-accounts-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  benchAuthenticateLink(pattern);
  benchPairing(pattern);
  benchAuthorityRoundTrip(pattern);
  benchTicketCheck();
  benchRedeem(pattern);
  std::string self = argc > 0 ? std::filesystem::absolute(argv[0]).parent_path().string() : ".";
  benchSyncRound(pattern, self + "/../../tools/kelo-fake-account-server/kelo-fake-account-server");
  std::filesystem::remove_all(pattern);
  return 0;
}
