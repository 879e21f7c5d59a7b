#include "link/facade/impl/Run.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <atomic>
#include <future>

#include "link/core/LinkError.h"
#include "link/core/Log.h"
#include "link/facade/TestHooks.h"

namespace kk_link_ffi::impl {

namespace {

std::mutex plantedMutex;
std::optional<std::string> planted;
std::atomic<bool> anyPlanted{false};
std::atomic<bool> misuseLogged{false};

}  // namespace

LinkError internal(std::string message) { return LinkError(ErrorKind::Internal, std::move(message)); }

LinkError map_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const LinkError& f) {
    // Built afresh, not copied: a copy would share the text with the exception the task's
    // thread is still releasing.
    if (f.kind() == ErrorKind::Denied) return LinkError(f.code(), std::string(f.message()));
    return LinkError(f.kind(), std::string(f.message()));
  } catch (const kk_link::error::LinkError& c) {
    if (c.kind() == kk_link::error::ErrorKind::Denied) return LinkError(DenyCode(uint8_t(c.deny())), c.message());
    return LinkError(ErrorKind(uint8_t(c.kind())), c.message());
  } catch (const asio::system_error& s) {
    if (s.code() == asio::error::operation_aborted) return internal("cancelled: " + std::string(s.what()));
    return internal(std::string("panic: ") + s.what());
  } catch (const std::future_error& f) {
    return internal(std::string("cancelled: ") + f.what());
  } catch (const std::exception& x) {
    std::string what = x.what();
    return internal(what.empty() ? "panic" : "panic: " + what);
  } catch (...) {
    return internal("panic");
  }
}

bool on_link_thread() { return kk_link::runtime::runtime().context().get_executor().running_in_this_thread(); }

void refuse_on_link_thread() {
  if (on_link_thread()) throw LinkError(ErrorKind::InvalidArgument, "blocking link call on a link thread");
}

bool misused_on_link_thread(const char* operation) {
  if (!on_link_thread()) return false;
  if (!misuseLogged.exchange(true))
    kk_link::log::log(kk_link::log::LogLevel::error,
                      std::string("link: blocking ") + operation + " called on a link thread; it gives its empty result");
  return true;
}

void planted_failure() {
  if (!anyPlanted.load()) return;
  std::optional<std::string> message;
  {
    std::lock_guard lock(plantedMutex);
    message = std::exchange(planted, std::nullopt);
    anyPlanted = false;
  }
  if (message) throw std::runtime_error(*message);
}

std::shared_ptr<Waiter> Waiter::make() {
  auto w = std::shared_ptr<Waiter>(new Waiter());
  std::weak_ptr<Waiter> weak = w;
  w->hook_ = kk_link::runtime::on_shutdown([weak] {
    if (auto s = weak.lock())
      s->finish(std::make_exception_ptr(internal("cancelled: the link runtime shut down")));
  });
  return w;
}

Waiter::~Waiter() {
  if (hook_ != UINT64_MAX) kk_link::runtime::forget_shutdown(hook_);
}

void Waiter::finish(std::exception_ptr e) {
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    error_ = e;
  }
  cv_.notify_all();
}

void Waiter::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return done_; });
  if (error_) std::rethrow_exception(error_);
}

}  // namespace kk_link_ffi::impl

namespace kk_link_ffi::testing {

void failNextTask(const std::string& message) {
  std::lock_guard lock(impl::plantedMutex);
  impl::planted = message;
  impl::anyPlanted = true;
}

}  // namespace kk_link_ffi::testing
