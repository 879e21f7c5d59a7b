#pragma once

// Private to kk_link_ffi: records between the facade's form and the link core's.

#include "link/core/CloseInfo.h"
#include "link/core/Log.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/endpoint/Path.h"
#include "link/core/server/ServerOptions.h"
#include "link/core/session/Probe.h"
#include "link/core/session/StatsSnapshot.h"
#include "link/core/wire/Records.h"
#include "link/media/client/ClientMediaEvent.h"
#include "link/media/server/ServerMediaEvent.h"
#include "link/media/server/SendGate.h"
#include "link/media/server/TxTrace.h"
#include "link/media/client/RxTrace.h"
#include "link/facade/MediaTypes.h"
#include "link/facade/Types.h"

namespace kk_link_ffi::impl {

kk_link::session::Hello to_core(const Hello& h);
Hello from_core(const kk_link::session::Hello& h);
Welcome from_core(const kk_link::session::Welcome& w);
AuthRequest from_core(const kk_link::server::AuthRequest& r);
Binding from_core(const kk_link::binding::Binding& b);
kk_link::binding::Binding to_core(const Binding& b);
CloseInfo from_core(const kk_link::session::CloseInfo& c);
CloseInfo internal_close();
PathKind from_core(kk_link::path::PathKind k);
Iface from_core(kk_link::path::Iface i);
kk_link::path::Iface to_core(Iface i);
PathInfo from_core(const kk_link::path::PathInfo& p);
kk_link::log::LogLevel to_core(LogLevel l);

kk_link_media::wire::FrameMeta to_core(const FrameMeta& m);
FrameMeta from_core(const kk_link_media::wire::FrameMeta& m);
ServerMediaEvent from_core(const kk_link_media::server::ServerMediaEvent& e);
ClientMediaEvent from_core(const kk_link_media::client::ClientMediaEvent& e);
SendGate from_core(const kk_link_media::server::SendGate& g);
TxTrace from_core(const kk_link_media::server::TxTrace& t);
RxTrace from_core(const kk_link_media::stats::RxTrace& t);
MediaStats from_core(const kk_link::stats::MediaStats& m);
kk_link::stats::MediaStats to_core(const MediaStats& m);
LinkStats from_core(const kk_link::stats::StatsSnapshot& s);
ProbeReport from_core(const kk_link::probe::ProbeReport& r);

// Compact JSON text; invalid UTF-8 is replaced rather than refused.
std::string json_text(const kelo::Json& value);
// The parser's words for why `text` is not JSON, or nothing when it is; `value` gets the result.
std::optional<std::string> parse_json(std::string_view text, kelo::Json& value);

}  // namespace kk_link_ffi::impl

namespace kk_link_ffi::impl {

// Header names in ASCII lower case, in byte order; of names equal once lowered one is kept.
Headers lower_headers(const Headers& headers);

}  // namespace kk_link_ffi::impl
