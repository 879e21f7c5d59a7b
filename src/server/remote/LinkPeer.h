#pragma once

#include "server/accounts/LinkAuthority.h"
#include "server/accounts/RemoteDevice.h"
#include "base/text/Json.h"
#include "base/async/SerialQueue.h"
#include "link/facade/KeloLink.h"
#include "server/remote/LinkOutbox.h"
#include "server/remote/media/LinkAudioStream.h"
#include "server/remote/media/LinkReports.h"
#include "server/remote/media/LinkVideoSink.h"
#include "server/remote/trace/LinkTrace.h"

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>

namespace kelo {

class LinkServer;

// The driver of one admitted session, alive until the session ends: a control loop (control
// take and release, video and audio opening and closing, the phone's reports), an event loop
// (the phone's input, posted as POST /input in memory on "kelo-desk.link.input", and the link's
// rate and repair events applied to the open streams), the `LinkOutbox` sender of what the
// service says, and the session's calls: terminal routes to the terminal service, the rest to
// `Router::handle` on the allow-list `RemoteAccess::allowed`. Each stream runs on a thread of
// its own.
class LinkPeer : public std::enable_shared_from_this<LinkPeer> {
 public:
  LinkPeer(std::shared_ptr<kk_link_ffi::LinkSession> session, std::weak_ptr<LinkServer> server,
           LinkAuthority::Device device, std::optional<RemoteDevice> paired);
  ~LinkPeer();

  // Runs the session; `onEnd` is called once, after the session ended.
  void start(std::function<void()> onEnd);
  // Serves one call of this session on the calling thread, which the call has to itself;
  // every refusal is answered through the responder.
  void rpc(const kk_link_ffi::RpcRequest& request, kk_link_ffi::Bytes body,
           std::shared_ptr<kk_link_ffi::RpcResponder> responder);

  // The terminal service's entry for terminal calls; it answers the call itself. Unset, the
  // terminal routes answer.
  using TerminalEntry = std::function<void(const std::string& method, const std::string& path, bool duplex,
                                           const kk_link_ffi::Bytes& body,
                                           std::shared_ptr<kk_link_ffi::RpcResponder> responder,
                                           const RemoteDevice& device)>;
  static void setTerminalEntry(TerminalEntry entry);

  // Queues one control message for the phone; never waits.
  void send(const Json& message);
  // The "control" message for `holder` (none: nobody) answering `rid`.
  Json controlMessage(const std::optional<LinkAuthority::Device>& holder, const std::optional<Json>& rid) const;
  void controlRequest(bool take, const std::optional<Json>& rid);
  void controlChanged(const std::optional<LinkAuthority::Device>& holder);
  void handleInput(const kk_link_ffi::InputEvent& event);
  static std::string inputType(const std::string& json);
  // "video.open" and "audio.open": the stream runs on a thread of its own.
  void openVideo(const Json& message);
  void openAudio(const Json& message);
  // Where audio streams subscribe; the system capture unless a test puts in its own.
  static void setAudioSource(std::optional<LinkAudioSource> source);

  const std::shared_ptr<kk_link_ffi::LinkSession>& session() const { return session_; }
  const LinkAuthority::Device& device() const { return device_; }
  const std::string& label() const { return label_; }
  // The session's trace; null when the listener traces nothing.
  std::shared_ptr<LinkTrace> trace() const { return trace_; }

 private:
  const std::shared_ptr<kk_link_ffi::LinkSession> session_;
  const std::weak_ptr<LinkServer> server_;
  const LinkAuthority::Device device_;
  const std::optional<RemoteDevice> paired_;
  const std::string label_;
  const std::shared_ptr<LinkMediaSession> media_;
  const std::shared_ptr<LinkReports> reports_;

  void controlLoop();
  void eventLoop();
  void senderLoop();
  void ended();
  void reject(uint32_t seq, int status, const Json& refusal);
  void mediaEvent(const kk_link_ffi::ServerMediaEvent& event);
  void report(const Json& message);
  std::shared_ptr<LinkVideoSink> video(const Json& message);

  std::mutex lock_;
  std::optional<int> controlToken_;   // guarded by lock_
  std::optional<Json> pendingRid_;    // guarded by lock_; authority mode
  std::map<uint8_t, std::shared_ptr<LinkVideoSink>> videos_;  // guarded by lock_
  std::map<uint8_t, LinkAudioStream> audios_;                 // guarded by lock_
  std::optional<uint64_t> encoderBps_;                        // guarded by lock_
  LinkOutbox outbox_;
  SerialQueue inputQueue_{"kelo-desk.link.input"};
  std::function<void()> onEnd_;
  std::shared_ptr<LinkTrace> trace_;  // set once by start
  LinkTrace::Stop traceStop_;
};

}  // namespace kelo
