#include "link/facade/Callbacks.h"

#include <mutex>

#include "link/facade/impl/Convert.h"
#include "link/facade/impl/Foreign.h"

namespace kk_link_ffi {

namespace core = kk_link;

struct AuthReply::State {
  std::mutex mutex;
  std::shared_ptr<impl::AuthBox> sender;

  std::shared_ptr<impl::AuthBox> take() {
    std::lock_guard lock(mutex);
    return std::exchange(sender, nullptr);
  }
};

struct SignalReply::State {
  std::mutex mutex;
  std::shared_ptr<impl::SignalBox> sender;

  std::shared_ptr<impl::SignalBox> take() {
    std::lock_guard lock(mutex);
    return std::exchange(sender, nullptr);
  }
};

AuthReply::~AuthReply() {
  if (auto s = state_->take()) s->set(std::nullopt);
}

void AuthReply::accept(const std::string& principalJson, std::optional<std::vector<std::string>> features) {
  kelo::Json principal;
  if (auto fault = impl::parse_json(principalJson, principal))
    throw LinkError(ErrorKind::InvalidArgument, "principal_json: " + *fault);
  auto s = state_->take();
  if (!s) throw LinkError(ErrorKind::InvalidArgument, "already answered");
  s->set(core::server::AuthDecision(core::server::AuthAccept{std::move(principal), std::move(features)}));
}

void AuthReply::deny(DenyCode code, const std::string& message) {
  auto s = state_->take();
  if (!s) throw LinkError(ErrorKind::InvalidArgument, "already answered");
  s->set(core::server::AuthDecision(core::server::AuthDeny{core::error::DenyCode(uint8_t(code)), message}));
}

SignalReply::~SignalReply() {
  if (auto s = state_->take()) s->set(std::nullopt);
}

void SignalReply::answer(const std::string& answerJson) {
  auto s = state_->take();
  if (!s) throw LinkError(ErrorKind::InvalidArgument, "already answered");
  s->set(impl::SignalResult{true, answerJson});
}

void SignalReply::fail(const std::string& message) {
  auto s = state_->take();
  if (!s) throw LinkError(ErrorKind::InvalidArgument, "already answered");
  s->set(impl::SignalResult{false, message});
}

namespace impl {

std::shared_ptr<AuthReply> make_auth_reply(std::shared_ptr<AuthBox> box) {
  auto state = std::make_shared<AuthReply::State>();
  state->sender = std::move(box);
  return std::make_shared<AuthReply>(std::move(state));
}

std::shared_ptr<SignalReply> make_signal_reply(std::shared_ptr<SignalBox> box) {
  auto state = std::make_shared<SignalReply::State>();
  state->sender = std::move(box);
  return std::make_shared<SignalReply>(std::move(state));
}

asio::awaitable<core::server::AuthDecision> ForeignAuthenticator::authenticate(core::server::AuthRequest request) {
  auto box = std::make_shared<AuthBox>();
  {
    auto reply = make_auth_reply(box);
    try {
      service_->authenticate(from_core(request), reply);
    } catch (...) {
      // A throwing authenticator gave no answer; the reply it may still hold cannot answer
      // after this one.
      box->set(std::nullopt);
    }
  }
  std::optional<core::server::AuthDecision> decision = co_await box->wait();
  if (!decision) co_return core::server::AuthDecision(core::server::AuthDeny{core::error::DenyCode::busy, "no answer"});
  co_return std::move(*decision);
}

}  // namespace impl

}  // namespace kk_link_ffi
