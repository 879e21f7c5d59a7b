#include "platform/pulse/PulseConnection.h"

#include <stdexcept>

namespace kelo::platform {

PulseConnection::PulseConnection(const std::string& clientName) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throw std::runtime_error("no main loop");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, clientName.c_str());
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), clientName.c_str(), props);
  pa_proplist_free(props);
  if (!context_) {
    pa_threaded_mainloop_free(loop_);
    throw std::runtime_error("no context");
  }
  pa_context_set_state_callback(context_, &PulseConnection::onState, this);
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
    throw std::runtime_error("cannot start the main loop");
  }
  std::string failure;
  {
    Lock lock(*this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      failure = lastError();
    } else {
      for (;;) {
        auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
          failure = lastError();
          break;
        }
        pa_threaded_mainloop_wait(loop_);
      }
    }
  }
  if (!failure.empty()) {
    pa_threaded_mainloop_stop(loop_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
    throw std::runtime_error(failure);
  }
}

PulseConnection::~PulseConnection() {
  {
    Lock lock(*this);
    onLost_ = nullptr;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
  }
  pa_threaded_mainloop_stop(loop_);
  pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

std::string PulseConnection::lastError() const { return pa_strerror(pa_context_errno(context_)); }

bool PulseConnection::lost() const {
  Lock lock(*this);
  return lost_;
}

void PulseConnection::setOnLost(std::function<void()> onLost) {
  Lock lock(*this);
  onLost_ = std::move(onLost);
}

bool PulseConnection::finish(pa_operation* operation) {
  if (!operation) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

void PulseConnection::onState(pa_context* context, void* raw) {
  auto* self = static_cast<PulseConnection*>(raw);
  auto state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) self->wasReady_ = true;
  if (!PA_CONTEXT_IS_GOOD(state) && self->wasReady_ && !self->lost_) {
    self->lost_ = true;
    if (self->onLost_) self->onLost_();
  }
  pa_threaded_mainloop_signal(self->loop_, 0);
}

}  // namespace kelo::platform
