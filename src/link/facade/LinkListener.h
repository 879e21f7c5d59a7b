#pragma once

#include <memory>
#include <optional>
#include <string>

#include "link/facade/LinkError.h"
#include "link/facade/LinkSession.h"

namespace kk_link_ffi {

// The serving side of a server endpoint; it stops when the endpoint closes.
class LinkListener {
 public:
  struct Impl;
  explicit LinkListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next admitted session; none once the listener stopped.
  std::shared_ptr<LinkSession> accept();
  void accept(Done<std::shared_ptr<LinkSession>> done);
  // Answers a WebRTC offer with the signed answer JSON.
  std::string acceptRtcOffer(const std::string& offerJson, const std::optional<std::string>& sourceIp);
  void acceptRtcOffer(const std::string& offerJson, const std::optional<std::string>& sourceIp, Completion<std::string> done);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kk_link_ffi
