#include "server/remote/calls/FacadeCall.h"

#include "server/remote/calls/LinkCall.h"
#include "server/terminal/LinkTerminal.h"

#include <atomic>

namespace kelo {

namespace {

class FacadeDuplex final : public LinkDuplex {
 public:
  explicit FacadeDuplex(std::shared_ptr<kk_link_ffi::LinkDuplex> duplex) : duplex_(std::move(duplex)) {}

  void send(const DuplexMessage& message) override {
    kk_link_ffi::DuplexMessage out;
    size_t size = 0;
    if (auto* text = std::get_if<DuplexMessage::Text>(&message.value)) {
      size = text->text.size();
      out.value = kk_link_ffi::DuplexMessage::Text{text->text};
    } else if (auto* binary = std::get_if<DuplexMessage::Binary>(&message.value)) {
      size = binary->bytes.size();
      out.value = kk_link_ffi::DuplexMessage::Binary{binary->bytes};
    } else {
      const auto& close = std::get<DuplexMessage::Close>(message.value);
      out.value = kk_link_ffi::DuplexMessage::Close{close.code, close.reason};
    }
    if (size > kDuplexMessageLimit) throw LinkCallError(duplexSendTooLarge(size));
    if (finished_) throw LinkCallError("duplex stream finished");
    try {
      duplex_->send(out);
    } catch (const kk_link_ffi::LinkError& error) {
      throw LinkCallError(error.what());
    }
  }

  std::optional<DuplexMessage> recv() override {
    std::optional<kk_link_ffi::DuplexMessage> in;
    try {
      in = duplex_->recv();
    } catch (const kk_link_ffi::LinkError& error) {
      throw LinkCallError(error.what());
    }
    if (!in) return std::nullopt;
    if (auto* text = std::get_if<kk_link_ffi::DuplexMessage::Text>(&in->value))
      return DuplexMessage::text(std::move(text->text));
    if (auto* binary = std::get_if<kk_link_ffi::DuplexMessage::Binary>(&in->value))
      return DuplexMessage::binary(std::move(binary->data));
    auto& close = std::get<kk_link_ffi::DuplexMessage::Close>(in->value);
    return DuplexMessage::close(close.code, std::move(close.reason));
  }

  void finish() override {
    if (finished_.exchange(true)) return;
    try {
      duplex_->finish();
    } catch (const kk_link_ffi::LinkError& error) {
      throw LinkCallError(error.what());
    }
  }

  void cancel() override { duplex_->cancel(); }

 private:
  const std::shared_ptr<kk_link_ffi::LinkDuplex> duplex_;
  std::atomic<bool> finished_{false};
};

class FacadeResponder final : public RpcResponder {
 public:
  explicit FacadeResponder(std::shared_ptr<kk_link_ffi::RpcResponder> responder);
  void respond(uint16_t status, const Headers& headers, const std::string& body) override;
  std::shared_ptr<LinkDuplex> acceptDuplex(const Headers& headers) override;

 private:
  const std::shared_ptr<kk_link_ffi::RpcResponder> responder_;
};

FacadeResponder::FacadeResponder(std::shared_ptr<kk_link_ffi::RpcResponder> responder)
    : responder_(std::move(responder)) {}

void FacadeResponder::respond(uint16_t status, const Headers& headers, const std::string& body) {
  try {
    responder_->respond(status, headers, body);
  } catch (const kk_link_ffi::LinkError& error) {
    throw LinkCallError(error.what());
  }
}

std::shared_ptr<LinkDuplex> FacadeResponder::acceptDuplex(const Headers& headers) {
  std::shared_ptr<kk_link_ffi::LinkDuplex> duplex;
  try {
    duplex = responder_->acceptDuplex(headers);
  } catch (const kk_link_ffi::LinkError& error) {
    throw LinkCallError(error.what());
  }
  return facadeDuplex(std::move(duplex));
}

}  // namespace

std::shared_ptr<LinkDuplex> facadeDuplex(std::shared_ptr<kk_link_ffi::LinkDuplex> duplex) {
  return std::make_shared<FacadeDuplex>(std::move(duplex));
}

void serveTerminalCall(const std::string& method, const std::string& path, bool duplex, const std::string& body,
                       std::shared_ptr<kk_link_ffi::RpcResponder> responder, const RemoteDevice& device) {
  FacadeResponder adapted(std::move(responder));
  LinkTerminal::serve(RpcRequest{method, path, duplex}, body, adapted, device);
}

}  // namespace kelo
