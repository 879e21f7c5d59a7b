#pragma once

#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kk_relay {

struct ServerConfig {
  std::string listenIp = "127.0.0.1";
  uint16_t listenPort = 0;
  std::optional<std::string> certFile, keyFile;  // both or neither: neither is plain TCP
  std::optional<std::set<std::string>> tokens;    // nullopt: every client admitted
  uint16_t discoveryPort = 7842;
  // A discovery port that cannot be bound fails the start (else address discovery is off).
  bool discoveryRequired = false;
};

// Frames queued for a client: a control frame alone, or the packets of one read from one
// sender, back to back (copied once, written as they are).
struct Chunk {
  std::string bytes;
  size_t start = 0;  // the packets before it were dropped
  size_t frames = 0;
  bool packets = false;
  std::string_view rest() const { return std::string_view(bytes).substr(start); }
};

// One connected, authenticated client: its queue of frames to write.
struct Client {
  std::string id;
  int fd = -1;
  gnutls_session_t tls = nullptr;
  std::mutex mutex;
  std::condition_variable ready;  // frames queued, or closing
  std::condition_variable room;   // the writer took the queue
  std::deque<Chunk> queue;
  size_t queued = 0;  // frames in `queue`
  bool closing = false;
  // Its senders waited for room in vain: until the queue drains, packets for it drop at once
  // rather than hold up their senders.
  bool stalled = false;
  std::set<std::string> senders;  // ids that sent to this client: told when it leaves
};

// The relay: accepts clients, checks their proof and forwards their packets. Each
// connection has a reading and a writing thread.
class RelayServer {
 public:
  explicit RelayServer(ServerConfig config);
  ~RelayServer();
  // Binds; throws std::runtime_error. The bound port.
  uint16_t bind();
  // Accepts until the listening socket is closed.
  void run();
  // The bound UDP port of address discovery; 0 when it is off.
  uint16_t discovery_port() const { return discoveryBound_; }
  // Why address discovery is off, when it is.
  const std::string& discovery_error() const { return discoveryError_; }

 private:
  ServerConfig config_;
  int listenFd_ = -1;
  int discoveryFd_ = -1;
  uint16_t discoveryBound_ = 0;
  std::string discoveryError_;
  gnutls_certificate_credentials_t creds_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Client>> clients_;

  void serve(int fd, std::string remote);
  // A control frame: never waits, never dropped.
  void enqueue(Client& c, std::string frame);
  // Packets from one read (`frames` recv frames back to back): queued under one lock with one
  // wake-up, waiting a moment for room.
  void enqueuePackets(Client& c, std::string bytes, size_t frames);
  void writer(std::shared_ptr<Client> c);
  void leave(const std::shared_ptr<Client>& c);
  void bindDiscovery(const sockaddr_storage& ss, socklen_t len);
  void answerDiscovery();
};

}  // namespace kk_relay
