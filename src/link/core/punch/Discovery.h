#pragma once

// Address discovery: an endpoint asks the host of each of its relays, on UDP port 7842 (the
// relay's QUIC port), which address its packets come from, with a plain STUN Binding request
// (RFC 8489, no credentials) sent from each QUIC socket; the relay answers with the source it
// saw in XOR-MAPPED-ADDRESS. That is the endpoint's address as the internet sees it.

#include <optional>
#include <utility>

#include "link/core/rtc/Stun.h"

namespace kk_link::punch {

// The request for transaction `tx`.
rtc::Bytes binding_request(const rtc::TransactionId& tx);

// The relay's answer to `request` from `from`; nothing for anything but a well-formed Binding
// request (no answer to malformed or other STUN: a relay never reflects garbage).
std::optional<rtc::Bytes> binding_answer(rtc::ByteView request, const rtc::SocketAddr& from);

// The transaction and mapped address of a Binding success response; nothing for anything else.
std::optional<std::pair<rtc::TransactionId, rtc::SocketAddr>> read_binding_response(rtc::ByteView data);

}  // namespace kk_link::punch
