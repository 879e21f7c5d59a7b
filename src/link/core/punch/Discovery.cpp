#include "link/core/punch/Discovery.h"

namespace kk_link::punch {

rtc::Bytes binding_request(const rtc::TransactionId& tx) {
  rtc::StunMessage m;
  m.cls = rtc::StunClass::request;
  m.transaction = tx;
  return rtc::Stun::encode(m, std::nullopt, true);
}

std::optional<rtc::Bytes> binding_answer(rtc::ByteView request, const rtc::SocketAddr& from) {
  if (!rtc::Stun::looks_like(request)) return std::nullopt;
  rtc::StunMessage in;
  try {
    in = rtc::Stun::parse(request);
  } catch (const rtc::RtcError&) {
    return std::nullopt;
  }
  if (in.method != rtc::kStunBinding || in.cls != rtc::StunClass::request) return std::nullopt;
  rtc::StunMessage out;
  out.cls = rtc::StunClass::success;
  out.transaction = in.transaction;
  out.add(rtc::stun_attr::xor_mapped_address, rtc::Stun::address_value(from, &out.transaction));
  return rtc::Stun::encode(out, std::nullopt, true);
}

std::optional<std::pair<rtc::TransactionId, rtc::SocketAddr>> read_binding_response(rtc::ByteView data) {
  if (!rtc::Stun::looks_like(data)) return std::nullopt;
  try {
    rtc::StunMessage m = rtc::Stun::parse(data);
    if (m.method != rtc::kStunBinding || m.cls != rtc::StunClass::success) return std::nullopt;
    auto mapped = m.mapped();
    if (!mapped) return std::nullopt;
    return std::make_pair(m.transaction, *mapped);
  } catch (const rtc::RtcError&) {
    return std::nullopt;
  }
}

}  // namespace kk_link::punch
