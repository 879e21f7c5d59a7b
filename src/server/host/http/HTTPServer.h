#pragma once

#include "base/async/Clock.h"
#include "server/host/http/Connection.h"
#include "server/host/http/HTTPRequest.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelo {

// The local HTTP/1.1 listener on a Unix-domain stream socket: one thread per connection, one
// request per connection.
class HTTPServer {
 public:
  using Handler = std::function<void(const HTTPRequest&, Connection&)>;

  struct Options {
    // How long a connection's read may wait for the client.
    std::chrono::milliseconds receiveTimeout{10'000};
    // How long a whole request head may take from its first byte; generous for a local
    // client, and what ends one that trickles a byte at a time.
    std::chrono::milliseconds headDeadline{30'000};
    // How long the accept loop rests when the process is out of descriptors or memory.
    std::chrono::milliseconds pressurePause{100};
    // The clock of the head deadlines and of the rests; the real one when null.
    Clock* clock = nullptr;
  };

  // Creates the socket file (mode 0600) and listens. Fails with HTTPError 500 "socket path too
  // long", or "socket: ", "bind: ", "listen: " and the system's reason. Only a socket is ever
  // removed from the path; any other file makes bind fail.
  HTTPServer(std::string path, Handler handler, Options options);
  HTTPServer(std::string path, Handler handler) : HTTPServer(std::move(path), std::move(handler), Options{}) {}
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Starts the accept loop on its own thread and returns at once.
  void start();

  // Marks the server stopped; the first call shuts the listening socket down, closes it and
  // removes the socket file. Later calls do nothing.
  void stop();

  // Removes the socket file only while the path still names the socket this server bound
  // (same device and inode), so another instance's live socket survives. Safe to call more
  // than once and from any thread; the exit paths call it.
  void removeSocketFile();

  const std::string& path() const { return path_; }

  // Called with "accept failed: <reason>" when the accept loop fails. Running out of
  // descriptors or memory is not a failure: the loop logs it once per burst, rests and goes
  // on accepting.
  std::function<void(const std::string&)> onFatal;

  // Serves one connection: reads the head and body, calls the handler, answers its failure.
  static void serve(Connection& connection, const Handler& handler);

 private:
  void acceptLoop();
  // Logs the first of a burst of accepts refused for want of resources and rests a moment;
  // false when the server was stopped meanwhile.
  bool restUnderPressure(int error);
  void fatal(const std::string& message);
  void closeListener();

  int listenFD_ = -1;
  std::string path_;
  std::shared_ptr<const Handler> handler_;
  Options options_;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  Clock& clock_;
  std::mutex lock_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  // The clock's time of the last accept refused for want of resources; one line is logged
  // per burst of them.
  double lastPressure_ = -1e300;
  std::mutex fileLock_;
  bool fileRemoved_ = false;
  std::thread acceptThread_;
};

}  // namespace kelo
