#include "link/core/rtc/signal/AnswerSigning.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "link/core/LinkError.h"
#include "link/core/rtc/signal/SdpText.h"

namespace kk_link::rtc::signal {

using error::ErrorKind;
using error::LinkError;

namespace {
LinkError bindingError(std::string m) { return LinkError(ErrorKind::Binding, std::move(m)); }
}  // namespace

std::string signature_message(std::string_view offerSdp, std::string_view fingerprint) {
  return "kelodesk-rtc-v1:" + kelo::crypto::sha256Hex(offerSdp) + ":" + std::string(fingerprint);
}

RtcAnswer sign_answer(const binding::IdentitySigner& signer, const binding::Binding& binding,
                      std::string_view offerSdp, std::string answerSdp, std::string fingerprint) {
  std::string sig = signer.sign(signature_message(offerSdp, fingerprint));
  RtcAnswer a;
  a.answer = std::move(answerSdp);
  a.fingerprint = std::move(fingerprint);
  a.binding = binding;
  a.sig = kelo::base64Encode(sig);
  return a;
}

std::string verify_answer(const RtcAnswer& answer, std::string_view offerSdp, std::string_view pin) {
  if (answer.v != 1) throw bindingError("answer version " + std::to_string(answer.v));
  std::string id = binding::verify_binding(answer.binding, pin);
  auto key = kelo::base64Decode(answer.binding.key);
  if (!key) throw bindingError("key is not base64");
  auto sig = kelo::base64Decode(answer.sig);
  if (!sig) throw bindingError("sig is not base64");
  if (!kelo::crypto::p256Verify(*key, signature_message(offerSdp, answer.fingerprint), *sig))
    throw bindingError("answer signature does not verify");
  auto dtls = sdp_fingerprint(answer.answer);
  if (!dtls || *dtls != answer.fingerprint) throw bindingError("the answer's DTLS fingerprint is not the signed one");
  return id;
}

}  // namespace kk_link::rtc::signal
