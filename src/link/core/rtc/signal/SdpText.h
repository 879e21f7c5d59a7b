#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "link/core/rtc/RtcTypes.h"

// Text operations on the SDP that offers and answers carry. None fails: lines they cannot read
// are kept as they are (usable_offer leaves out candidate lines it cannot use).
namespace kk_link::rtc::signal {

// "sha256:" and the 64 lower-case hex digits of the first sha-256 a=fingerprint line.
std::optional<std::string> sdp_fingerprint(std::string_view sdp);
// "sha256:" and the lower-case hex digits of `digest`.
std::string fingerprint_string(std::string_view digest);

struct ParsedCandidate {
  SocketAddr addr;
  bool host = false;
  bool relay = false;
};
struct UnusableCandidate {};
struct NotCandidate {};
using CandidateLine = std::variant<ParsedCandidate, UnusableCandidate, NotCandidate>;

CandidateLine parse_candidate(std::string_view line);

struct UsableOffer {
  std::string sdp;  // without its unusable candidate lines
  std::vector<ParsedCandidate> candidates;
};
UsableOffer usable_offer(std::string_view sdp);

bool is_loopback(const asio::ip::address& ip);
bool has_loopback(const std::vector<ParsedCandidate>& candidates);
// Drops loopback candidates from an answer that has others, unless the offer has loopback ones.
std::string loopback_only_for_loopback(std::string_view sdp, bool offerHasLoopback);
// Keeps the candidate lines whose address `announces` accepts (the hub's judgement).
std::string filter_candidates(std::string_view sdp, const std::function<bool(const SocketAddr&)>& announces);
// Adds a 64:ff9b::/96 host candidate for each public IPv4 candidate, so that a peer on an
// IPv6-only network behind NAT64 can reach us.
std::string with_nat64(std::string_view sdp);
bool public_for_nat64(const asio::ip::address_v4& ip);

}  // namespace kk_link::rtc::signal
