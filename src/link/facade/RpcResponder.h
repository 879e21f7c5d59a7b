#pragma once

#include <cstdint>
#include <memory>

#include "link/facade/LinkDuplex.h"
#include "link/facade/LinkError.h"
#include "link/facade/Types.h"

namespace kk_link_ffi {

// The server side of one call. Released before the response ended, it resets the stream.
class RpcResponder {
 public:
  struct Impl;
  explicit RpcResponder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  void head(uint16_t status, const Headers& headers);
  void head(uint16_t status, const Headers& headers, Completion<void> done);
  void write(const Bytes& data);
  void write(const Bytes& data, Completion<void> done);
  void finish();
  void finish(Completion<void> done);
  void respond(uint16_t status, const Headers& headers, const Bytes& body);
  void respond(uint16_t status, const Headers& headers, const Bytes& body, Completion<void> done);
  std::shared_ptr<LinkDuplex> acceptDuplex(const Headers& headers);
  void acceptDuplex(const Headers& headers, Completion<std::shared_ptr<LinkDuplex>> done);
  // Returns once the client no longer reads the response (at once when it ended).
  void stopped();
  void stopped(DoneVoid done);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kk_link_ffi
