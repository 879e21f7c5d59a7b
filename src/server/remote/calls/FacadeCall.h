#pragma once

#include "link/facade/KeloLink.h"
#include "server/accounts/RemoteDevice.h"

#include <memory>
#include <string>

namespace kelo {

class LinkDuplex;

// The terminal routes answering one call of the link facade, on the calling thread for as
// long as its channel lasts: the facade's responder and duplex channel are adapted to the
// service's call interfaces, their failures read as LinkCallError.
void serveTerminalCall(const std::string& method, const std::string& path, bool duplex, const std::string& body,
                       std::shared_ptr<kk_link_ffi::RpcResponder> responder, const RemoteDevice& device);

// The facade's duplex channel (either side's) behind the service's channel interface.
std::shared_ptr<LinkDuplex> facadeDuplex(std::shared_ptr<kk_link_ffi::LinkDuplex> duplex);

}  // namespace kelo
