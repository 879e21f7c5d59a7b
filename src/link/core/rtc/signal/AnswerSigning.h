#pragma once

#include <string>
#include <string_view>

#include "link/core/endpoint/Binding.h"
#include "link/core/rtc/signal/RtcRecords.h"

namespace kk_link::rtc::signal {

// "kelodesk-rtc-v1:" ‖ hex SHA-256 of the offer SDP ‖ ":" ‖ the fingerprint, nothing normalised.
std::string signature_message(std::string_view offerSdp, std::string_view fingerprint);

// The answer with `restarts` false; the signer's LinkError passes unchanged.
RtcAnswer sign_answer(const binding::IdentitySigner& signer, const binding::Binding& binding,
                      std::string_view offerSdp, std::string answerSdp, std::string fingerprint);

// The 32-byte endpoint id bound by the pinned identity; throws LinkError (Binding).
std::string verify_answer(const RtcAnswer& answer, std::string_view offerSdp, std::string_view pin);

}  // namespace kk_link::rtc::signal
