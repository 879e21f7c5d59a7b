#include "kit/LinkAdapters.h"

#include <thread>

namespace kelo {

using namespace kk_link_ffi;

LinkAuthDecision LinkAuthDecision::accept(std::string principalJSON, std::optional<std::vector<std::string>> features) {
  LinkAuthDecision d;
  d.accepted = true;
  d.principalJSON = std::move(principalJSON);
  d.features = std::move(features);
  return d;
}

LinkAuthDecision LinkAuthDecision::deny(DenyCode code, std::string message) {
  LinkAuthDecision d;
  d.code = code;
  d.message = std::move(message);
  return d;
}

void LinkAuthenticator::authenticate(AuthRequest request, std::shared_ptr<AuthReply> reply) {
  decide_(request, [reply = std::move(reply)](const LinkAuthDecision& decision) {
    // The facade refuses a second answer or a principal that is not JSON; the first answer
    // (or the facade's own denial of an unanswered handshake) stands.
    try {
      if (decision.accepted)
        reply->accept(decision.principalJSON, decision.features);
      else
        reply->deny(decision.code, decision.message);
    } catch (const LinkError&) {
    }
  });
}

void LinkRpcHandler::handle(std::shared_ptr<LinkSession> session, RpcRequest request, Bytes body,
                            std::shared_ptr<RpcResponder> responder) {
  std::thread([handler = handler_, session = std::move(session), request = std::move(request),
               body = std::move(body), responder = std::move(responder)]() mutable {
    handler(std::move(session), std::move(request), std::move(body), std::move(responder));
  }).detach();
}

void LinkLog::setHandler(LinkLogSink::Handler handler) {
  setLogSink(handler ? std::make_shared<LinkLogSink>(std::move(handler)) : nullptr);
}

namespace {

// Adapts a facade call that cannot fail (none at the end) to a pump step.
template <class T, class Call>
typename LinkSequence<T>::Fetch infallible(Call call) {
  return [call](std::function<void(typename LinkSequence<T>::Step)> step) {
    call([step](std::optional<T> item) { step(std::move(item)); });
  };
}

}  // namespace

LinkSequence<LinkControlMessage> controlMessages(std::shared_ptr<LinkSession> session) {
  using Step = LinkSequence<LinkControlMessage>::Step;
  // A text that makes no message is skipped by asking again, so the pump never hands over
  // an empty step for it.
  struct Pump {
    static void ask(std::shared_ptr<LinkSession> s, std::function<void(Step)> step) {
      s->recvControl([s, step](std::optional<std::string> text) {
        if (!text) return step(std::optional<LinkControlMessage>());
        auto message = LinkControlMessage::from(*text);
        if (!message) return ask(s, step);
        step(std::optional<LinkControlMessage>(std::move(*message)));
      });
    }
  };
  return LinkSequence<LinkControlMessage>([session](std::function<void(Step)> step) { Pump::ask(session, step); });
}

LinkSequence<Bytes> datagrams(std::shared_ptr<LinkSession> session, uint8_t channel) {
  using Step = LinkSequence<Bytes>::Step;
  return LinkSequence<Bytes>([session, channel](std::function<void(Step)> step) {
    session->recvDatagram(channel, [step](Result<std::optional<Bytes>> r) {
      step(r.ok() ? std::move(r.value()) : std::optional<Bytes>());
    });
  });
}

LinkSequence<ServerMediaEvent> serverEvents(std::shared_ptr<LinkSession> session) {
  return LinkSequence<ServerMediaEvent>(infallible<ServerMediaEvent>(
      [session](Done<std::optional<ServerMediaEvent>> done) { session->nextServerEvent(std::move(done)); }));
}

LinkSequence<ClientMediaEvent> clientEvents(std::shared_ptr<LinkSession> session) {
  return LinkSequence<ClientMediaEvent>(infallible<ClientMediaEvent>(
      [session](Done<std::optional<ClientMediaEvent>> done) { session->nextClientEvent(std::move(done)); }));
}

LinkSequence<std::shared_ptr<LinkSession>> sessions(std::shared_ptr<LinkListener> listener) {
  using Step = LinkSequence<std::shared_ptr<LinkSession>>::Step;
  return LinkSequence<std::shared_ptr<LinkSession>>([listener](std::function<void(Step)> step) {
    listener->accept([step](std::shared_ptr<LinkSession> s) {
      step(s ? std::optional<std::shared_ptr<LinkSession>>(std::move(s)) : std::nullopt);
    });
  });
}

LinkSequence<Bytes> body(std::shared_ptr<RpcResponse> response) {
  using Step = LinkSequence<Bytes>::Step;
  return LinkSequence<Bytes>([response](std::function<void(Step)> step) {
    response->chunk([step](Result<std::optional<Bytes>> r) {
      if (!r.ok()) return step(Step(*r.error()));
      step(Step(std::move(r.value())));
    });
  });
}

LinkSequence<AddrInfo> addressUpdates(const std::shared_ptr<LinkEndpoint>& endpoint) {
  auto [sequence, push] = LinkSequence<AddrInfo>::fed();
  endpoint->watchAddr(std::make_shared<LinkAddrObserver>(std::move(push)));
  return std::move(sequence);
}

void send(LinkSession& session, const Json& message) {
  std::string text;
  try {
    text = message.dump();
  } catch (const Json::exception& e) {
    throw LinkError(ErrorKind::InvalidArgument, std::string("message: ") + e.what());
  }
  session.sendControl(text);
}

void send(LinkSession& session, const Bytes& payload, LinkChannel channel) { session.sendDatagram(raw(channel), payload); }

void close(LinkSession& session, LinkCloseCode code, const std::string& reason) { session.close(raw(code), reason); }

std::optional<Json> principal(const LinkSession& session) {
  Json parsed = parseJson(session.welcome().principalJson);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::shared_ptr<LinkListener> listen(LinkEndpoint& endpoint, const ServerSettings& settings,
                                     LinkAuthenticator::Decide authenticate, LinkRpcHandler::Handler rpc) {
  auto authenticator = std::make_shared<LinkAuthenticator>(std::move(authenticate));
  std::shared_ptr<RpcHandler> handler;
  if (rpc) handler = std::make_shared<LinkRpcHandler>(std::move(rpc));
  return endpoint.listen(settings, authenticator, handler);
}

}  // namespace kelo
