#include "link/core/endpoint/DialRace.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <mutex>
#include <optional>

#include "link/core/CloseInfo.h"
#include "link/core/LinkError.h"
#include "link/core/async/ClockWait.h"
#include "link/core/async/Notify.h"

namespace kk_link::endpoint {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kLoserReason = "another path won";

struct Race {
  struct Slot {
    bool relayed = false;
    bool done = false;
    transport::ConnPtr conn;
    std::string error;
  };
  std::mutex mutex;
  std::vector<Slot> slots;
  // Decided or abandoned: a connection that comes up now is a loser.
  bool over = false;
  std::optional<size_t> winner;
  sync::Notify wake;
};

asio::awaitable<void> attempt(std::shared_ptr<Race> race, size_t i,
                              std::function<asio::awaitable<transport::ConnPtr>()> start) {
  transport::ConnPtr conn;
  std::string error;
  try {
    conn = co_await start();
    if (!conn) error = "no connection";
  } catch (const error::LinkError& e) {
    error = e.message();
  } catch (const std::exception& e) {
    error = e.what();
  }
  bool late = false;
  {
    std::lock_guard lock(race->mutex);
    auto& slot = race->slots[i];
    slot.done = true;
    if (race->over) {
      late = conn != nullptr;
    } else {
      slot.conn = conn;
      slot.error = error;
    }
  }
  if (late) conn->close(session::CloseCode::normal, kLoserReason);
  race->wake.notify_one();
}

// Closes every connection but the winner's when the race ends, however it ends.
struct Closer {
  std::shared_ptr<Race> race;
  ~Closer() {
    std::vector<transport::ConnPtr> losers;
    {
      std::lock_guard lock(race->mutex);
      race->over = true;
      for (size_t i = 0; i < race->slots.size(); ++i)
        if (race->slots[i].conn && race->winner != i) losers.push_back(std::move(race->slots[i].conn));
    }
    for (auto& c : losers) c->close(session::CloseCode::normal, kLoserReason);
  }
};

}  // namespace

asio::awaitable<transport::ConnPtr> race_dial(std::vector<DialAttempt> attempts, double relayDelaySeconds) {
  if (attempts.empty()) throw error::LinkError(error::ErrorKind::Connect, "no address to dial");
  auto race = std::make_shared<Race>();
  for (auto& a : attempts) race->slots.push_back(Race::Slot{a.relayed, false, nullptr, {}});
  Closer closer{race};
  auto ex = co_await asio::this_coro::executor;
  auto launch = [&](bool relayed) {
    for (size_t i = 0; i < attempts.size(); ++i)
      if (attempts[i].relayed == relayed) asio::co_spawn(ex, attempt(race, i, std::move(attempts[i].start)), asio::detached);
  };
  launch(false);
  // Without relays there is nothing to wait for but the direct attempts.
  bool relaysStarted = std::none_of(attempts.begin(), attempts.end(), [](const DialAttempt& a) { return a.relayed; });
  double relaysAt = runtime::clock().now() + relayDelaySeconds;
  for (;;) {
    bool startRelays = false;
    {
      std::lock_guard lock(race->mutex);
      bool directPending = false, allDone = true;
      std::optional<size_t> direct, relayed;
      for (size_t i = 0; i < race->slots.size(); ++i) {
        auto& s = race->slots[i];
        if (!s.done) {
          allDone = false;
          if (!s.relayed) directPending = true;
          continue;
        }
        if (!s.conn) continue;
        auto& first = s.relayed ? relayed : direct;
        if (!first) first = i;
      }
      race->winner = direct ? direct : relayed;
      if (race->winner) co_return race->slots[*race->winner].conn;
      if (allDone) throw error::LinkError(error::ErrorKind::Connect, race->slots.back().error);
      startRelays = !relaysStarted && (!directPending || runtime::clock().now() >= relaysAt);
    }
    if (startRelays) {
      relaysStarted = true;
      launch(true);
      continue;
    }
    if (relaysStarted)
      co_await race->wake.notified();
    else
      co_await (race->wake.notified() || runtime::sleep_until(relaysAt));
  }
}

}  // namespace kk_link::endpoint
