#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "link/facade/LinkDuplex.h"
#include "link/facade/LinkError.h"
#include "link/facade/Types.h"

namespace kk_link_ffi {

// The client side of one call's answer.
class RpcResponse {
 public:
  struct Impl;
  explicit RpcResponse(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  uint16_t status() const;
  Headers headers() const;
  // The next piece of the body (at most 64 KiB); none at its end.
  std::optional<Bytes> chunk();
  void chunk(Completion<std::optional<Bytes>> done);
  // The rest of the body; `Protocol` "response body over N bytes" past `limit`.
  Bytes readAll(uint64_t limit);
  void readAll(uint64_t limit, Completion<Bytes> done);
  void cancel();

 private:
  std::shared_ptr<Impl> impl_;
};

// The answer to a duplex call: the stream (status 101) or the refusal's body.
class DuplexResponse {
 public:
  struct Impl;
  explicit DuplexResponse(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  uint16_t status() const;
  Headers headers() const;
  std::shared_ptr<LinkDuplex> duplex() const;
  Bytes readAll(uint64_t limit);
  void readAll(uint64_t limit, Completion<Bytes> done);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kk_link_ffi
