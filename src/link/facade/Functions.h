#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/facade/Callbacks.h"
#include "link/facade/LinkEndpoint.h"
#include "link/facade/LinkError.h"
#include "link/facade/Types.h"

namespace kk_link_ffi {

std::shared_ptr<LinkEndpoint> bindEndpoint(const EndpointConfig& config);
void bindEndpoint(const EndpointConfig& config, Completion<std::shared_ptr<LinkEndpoint>> done);

// "normal" … "replaced" for 0…6, "other" above.
std::string closeCodeName(uint64_t code);
GuardSettings defaultGuardSettings();
Bytes generateLinkKey();
// "sha256:" and the hex digest of the identity key's public part.
std::string identityFingerprint(const Bytes& identityKey);
// The endpoint id of a 32-byte link key, 64 hex digits.
std::string linkPublicKey(const Bytes& secretKey);
std::string linkVersion();
Bytes loadOrCreateLinkKey(const std::string& path);
void setLogSink(std::shared_ptr<LogSink> sink);
Binding signBinding(const Bytes& identityKey, const std::string& linkPublicKey);
// The endpoint id the binding names, checked against the pinned fingerprint.
std::string verifyBinding(const Binding& binding, const std::string& fingerprint);

// Stops the link libraries in order (endpoints, then workers); call before main returns.
void shutdownLink();

}  // namespace kk_link_ffi
