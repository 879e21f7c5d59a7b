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

  // Starts accepting on threads of the shared connection pool and returns at once. Two wait
  // in accept; the one that takes a connection serves it itself and then waits in accept
  // again. A request so runs on the thread the kernel woke for it, with no hand-over between
  // threads, each of which costs a wake-up (up to a scheduler tick beside CPU hogs).
  void start();

  // Marks the server stopped; the first call shuts the listening socket down, waits until no
  // thread accepts on it, closes it and removes the socket file. Later calls only wait.
  void stop();

  // Removes the socket file only while the path still names the socket this server bound
  // (same device and inode), so another instance's live socket survives. Safe to call more
  // than once and from any thread; the exit paths call it.
  void removeSocketFile();

  const std::string& path() const { return path_; }

  // Threads waiting in accept or about to.
  int accepting() const;

  // Called with "accept failed: <reason>" when the accept loop fails. Running out of
  // descriptors or memory is not a failure: the loop logs it once per burst, rests and goes
  // on accepting.
  std::function<void(const std::string&)> onFatal;

  // Serves one connection: reads the head and body, calls the handler, answers its failure.
  static void serve(Connection& connection, const Handler& handler);

 private:
  // Accepts and serves connections on this thread, until the server stops or enough other
  // threads wait in accept.
  void accept();
  // The next connection; -1, with this thread no longer accepting, once the server stopped or
  // accepting failed.
  int acceptOne();
  void leaveAccepting();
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
  // What a thread that served a connection asks before it comes back to accepting; it holds
  // its own reference, since the server may be gone by then.
  struct Turns {
    std::mutex lock;
    // Count changes and the stop.
    std::condition_variable changed;
    bool stopped = false;
    // Threads that may use the server: waiting in accept, or about to. stop() waits until
    // none is left.
    int accepting = 0;
  };
  std::shared_ptr<Turns> turns_ = std::make_shared<Turns>();
  // The clock's time of the last accept refused for want of resources; one line is logged
  // per burst of them.
  double lastPressure_ = -1e300;
  std::mutex fileLock_;
  bool fileRemoved_ = false;
  bool started_ = false;
};

}  // namespace kelo
