#pragma once

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "server/accounts/AccountMembership.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace kelo {

// Answers each path (with its query) from a queue of answers, the last one repeating; a path
// with no answers fails as an unreachable server. Lets a test wait for the requests that
// background tasks make.
struct ScriptedAccountHttp : AccountHttp {
  explicit ScriptedAccountHttp(std::string origin = "https://accounts.example") : origin(std::move(origin)) {}

  AccountHttpAnswer send(const AccountHttpRequest& request) override {
    std::unique_lock lock(mutex);
    std::string path = request.url.substr(origin.size());
    sent.push_back({path, request.body ? parseJson(*request.body) : Json(nullptr)});
    changed.notify_all();
    auto& queue = answers[path];
    if (queue.empty()) throw TransportError("connection refused");
    AccountHttpAnswer answer = queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    return answer;
  }
  void answer(const std::string& path, std::vector<AccountHttpAnswer> list) {
    std::lock_guard lock(mutex);
    answers[path] = std::move(list);
  }
  size_t count(const std::string& path) {
    std::lock_guard lock(mutex);
    return countLocked(path);
  }
  // The bound only keeps a broken build from hanging.
  bool waitFor(const std::string& path, size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return countLocked(path) >= n; });
  }
  Json lastBody(const std::string& path) {
    std::lock_guard lock(mutex);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->first == path) return it->second;
    return nullptr;
  }

  std::string origin;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<AccountHttpAnswer>> answers;
  std::vector<std::pair<std::string, Json>> sent;

 private:
  size_t countLocked(const std::string& path) const {
    return size_t(std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.first == path; }));
  }
};

inline AccountHttpAnswer reply(int64_t status, const Json& body) { return {status, JsonWriter::serialized(body)}; }

// An account-server signing key that makes compact EdDSA JWS.
struct TestSigner {
  std::string seed;
  std::string publicKey;
  explicit TestSigner(char fill) : seed(32, fill), publicKey(crypto::ed25519PublicKey(seed)) {}
  AccountMembership::Key key(const std::string& kid) const { return {kid, base64UrlEncode(publicKey), std::nullopt}; }
  std::string token(const Json& header, const Json& claims) const {
    std::string input =
        base64UrlEncode(JsonWriter::serialized(header)) + "." + base64UrlEncode(JsonWriter::serialized(claims));
    return input + "." + base64UrlEncode(crypto::ed25519Sign(seed, publicKey, input));
  }
};

}  // namespace kelo
