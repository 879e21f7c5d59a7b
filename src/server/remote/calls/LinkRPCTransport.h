#pragma once

#include "link/facade/KeloLink.h"
#include "server/host/http/ByteTransport.h"
#include "server/host/http/HTTPResponseParser.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace kelo {

// A Connection's transport over one link call: the head the router writes becomes the
// call's response head, every later write one body part. Each responder operation is
// waited for, so a slow phone slows the router's writes down.
class LinkRPCTransport : public ByteTransport {
 public:
  LinkRPCTransport(std::shared_ptr<kk_link_ffi::RpcResponder> responder,
                   std::shared_ptr<kk_link_ffi::LinkSession> session);

  std::string receive(size_t) override { return ""; }
  bool send(std::string_view bytes) override;
  bool hungUp() override;
  void close() override {}
  // Ends the response; false when that failed.
  bool finish();
  bool failed() const { return failed_; }

 private:
  template <class Operation>
  bool wait(Operation operation);

  const std::shared_ptr<kk_link_ffi::RpcResponder> responder_;
  const std::shared_ptr<kk_link_ffi::LinkSession> session_;
  std::mutex lock_;
  HTTPResponseParser parser_;
  bool headSent_ = false;
  std::atomic<bool> failed_{false};
};

}  // namespace kelo
