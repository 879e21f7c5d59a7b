#include "server/host/http/HTTPServer.h"

#include "base/async/Clock.h"
#include "base/Log.h"
#include "server/host/routes/Router.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kelo {
namespace {

namespace fs = std::filesystem;

// A private temporary folder, removed with everything in it.
struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kelo-http-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// A connected client socket; reads until the server closes.
struct Client {
  explicit Client(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    // Only a guard against a hanging test; every exchange below ends well before it.
    timeval guard{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~Client() { ::close(fd); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (count <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(count));
    }
  }
  void endInput() { ::shutdown(fd, SHUT_WR); }

  std::string readAll() {
    std::string out;
    char buffer[65536];
    while (true) {
      ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) return out;
      out.append(buffer, static_cast<size_t>(count));
    }
  }

  int fd;
};

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string bodyOf(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

class HTTPServerTest : public testing::Test {
 protected:
  void startServer(HTTPServer::Options options = {}) {
    server = std::make_unique<HTTPServer>(socketPath, handler, options);
    server->start();
  }

  std::string exchange(std::string_view request, bool endInput = true) {
    Client client(socketPath);
    client.send(request);
    if (endInput) client.endInput();
    return client.readAll();
  }

  TempFolder folder;
  std::string socketPath = (folder.path / "k.sock").string();
  HTTPServer::Handler handler = [](const HTTPRequest& request, Connection& connection) {
    connection.json(200, Json{{"method", request.method}, {"path", request.path}, {"body", request.body}});
  };
  std::unique_ptr<HTTPServer> server;
};

TEST_F(HTTPServerTest, ServesOneRequestAndCloses) {
  startServer();
  std::string reply = exchange("post /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcEXTRA", false);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(reply), R"({"body":"abc","method":"POST","path":"\/echo"})");
}

struct ErrorCase {
  std::string name;
  std::string request;
  int status;
  std::string message;
};

TEST_F(HTTPServerTest, AnswersEveryRequestErrorAsJson) {
  startServer();
  std::vector<ErrorCase> cases{
      {"malformed", "GET /x\r\n\r\n", 400, "malformed request line"},
      {"bad length", "POST /x HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 400, "bad Content-Length"},
      {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "chunked request bodies are not supported"},
      {"early close in head", "GET /x HTTP/1.1\r\nHost:", 400, "connection closed before request was complete"},
      {"early close in body", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400,
       "connection closed before body was complete"},
      {"head too large", "GET /x HTTP/1.1\r\nX: " + std::string(70'000, 'h'), 431, "request headers too large"},
  };
  for (const ErrorCase& c : cases) {
    std::string reply = exchange(c.request);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 " + std::to_string(c.status) + " " + Connection::reason(c.status))
        << c.name;
    EXPECT_EQ(bodyOf(reply), JsonWriter::compact(Json{{"error", c.message}})) << c.name;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
  }
}

TEST_F(HTTPServerTest, RefusesATooLargeBodyWithoutWaitingForIt) {
  startServer();
  // The client keeps its side open and sends no body byte: the answer cannot depend on it.
  std::string reply = exchange("POST /x HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", false);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(bodyOf(reply), R"({"error":"body too large"})");
}

TEST_F(HTTPServerTest, SilentClientIsAnsweredAfterTheReceiveTimeout) {
  startServer(HTTPServer::Options{std::chrono::milliseconds(50)});
  std::string reply = exchange("", false);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bodyOf(reply), R"({"error":"connection closed before request was complete"})");
}

// Waits (bounded, a guard against a hanging test) until `done` holds.
template <class Done>
bool eventually(Done done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(HTTPServerTest, AHeadThatTricklesPastItsDeadlineIsAnsweredAsTimedOut) {
  ManualClock clock;
  HTTPServer::Options options;
  options.clock = &clock;
  startServer(options);
  Client client(socketPath);
  client.send("GET /x HT");
  // The deadline runs from the first byte.
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
  // Each byte comes well within the receive time-out; the head as a whole does not.
  clock.advance(29.9);
  ASSERT_EQ(clock.pending(), 1u);
  client.send("TP/1.1\r\nHost: x\r\n");
  clock.advance(0.1);
  std::string reply = client.readAll();
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bodyOf(reply), R"({"error":"connection closed before request was complete"})");
}

TEST_F(HTTPServerTest, AHeadWholeInTimeIsServedAndItsDeadlineDropped) {
  ManualClock clock;
  HTTPServer::Options options;
  options.clock = &clock;
  startServer(options);
  Client client(socketPath);
  client.send("POST /x HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer comes once the head is read, before the body.
  std::string interim;
  char byte;
  while (interim.find("\r\n\r\n") == std::string::npos && ::recv(client.fd, &byte, 1, 0) == 1) interim += byte;
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(clock.pending(), 0u);
  // The body has no such deadline: time passing now cuts nothing.
  clock.advance(60);
  client.send("abc");
  std::string reply = client.readAll();
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(reply), R"({"body":"abc","method":"POST","path":"\/x"})");
}

TEST_F(HTTPServerTest, ARunOfRequestsIsServedByTheThreadsWaitingInAccept) {
  std::mutex idsLock;
  std::set<std::thread::id> ids;
  handler = [&](const HTTPRequest&, Connection& connection) {
    {
      std::lock_guard guard(idsLock);
      ids.insert(std::this_thread::get_id());
    }
    connection.json(200, Json::object());
  };
  startServer();
  for (int i = 0; i < 20; ++i) {
    // The thread that answered is back in accept before the next client comes.
    ASSERT_TRUE(eventually([&] { return server->accepting() == 2; }));
    ASSERT_EQ(statusLine(exchange("GET /x HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  }
  // Each thread goes back to accepting after its reply; none hands its client to another.
  EXPECT_LE(ids.size(), 2u);
}

TEST_F(HTTPServerTest, HeldConnectionsDoNotKeepTheNextClientWaitingAndOutliveTheServer) {
  std::mutex holdLock;
  std::condition_variable holdChanged;
  int held = 0;
  bool release = false;
  handler = [&](const HTTPRequest& request, Connection& connection) {
    if (request.path == "/hold") {
      std::unique_lock guard(holdLock);
      ++held;
      holdChanged.notify_all();
      holdChanged.wait(guard, [&] { return release; });
    }
    connection.json(200, Json{{"path", request.path}});
  };
  startServer();
  // More held connections than threads waiting in accept, as streams are.
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Client>(socketPath));
    holders.back()->send("GET /hold HTTP/1.1\r\n\r\n");
  }
  {
    std::unique_lock guard(holdLock);
    ASSERT_TRUE(holdChanged.wait_for(guard, std::chrono::seconds(30), [&] { return held == 3; }));
  }
  EXPECT_EQ(bodyOf(exchange("GET /next HTTP/1.1\r\n\r\n")), R"({"path":"\/next"})");
  EXPECT_TRUE(eventually([&] { return server->accepting() >= 1; }));
  // The server goes while its connections are still being served; they end on their own.
  server.reset();
  {
    std::lock_guard guard(holdLock);
    release = true;
  }
  holdChanged.notify_all();
  for (auto& holder : holders) EXPECT_EQ(bodyOf(holder->readAll()), R"({"path":"\/hold"})");
}

TEST_F(HTTPServerTest, HandlerFailuresBecomeErrorReplies) {
  handler = [](const HTTPRequest& request, Connection&) {
    if (request.path == "/http") throw HTTPError(409, "busy", Json{{"code", "c"}});
    throw std::runtime_error("something broke");
  };
  startServer();
  std::string http = exchange("GET /http HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusLine(http), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(bodyOf(http), R"({"code":"c","error":"busy"})");
  std::string other = exchange("GET /other HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusLine(other), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(bodyOf(other), R"({"error":"something broke"})");
}

TEST_F(HTTPServerTest, WritingToAVanishedClientRaisesNoSignal) {
  std::promise<void> clientGone;
  std::promise<bool> sendResult;
  handler = [&](const HTTPRequest&, Connection& connection) {
    clientGone.get_future().wait();
    std::string big(1 << 20, 'x');
    bool ok = connection.send(big) && connection.send(big);
    sendResult.set_value(ok);
  };
  startServer();
  {
    Client client(socketPath);
    client.send("GET /x HTTP/1.1\r\n\r\n");
  }
  clientGone.set_value();
  // Without MSG_NOSIGNAL the default SIGPIPE would end the test process here.
  EXPECT_FALSE(sendResult.get_future().get());
}

TEST_F(HTTPServerTest, SocketFileIsPrivate) {
  startServer();
  struct stat info {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HTTPServerTest, StaleSocketIsReplacedAndStopRemovesOurs) {
  { HTTPServer stale(socketPath, handler); }
  // A socket left behind by a process that died without cleaning up.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  startServer();
  EXPECT_EQ(statusLine(exchange("GET /x HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  server->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  server->stop();
}

TEST_F(HTTPServerTest, StopLeavesASocketThatIsNoLongerOurs) {
  startServer();
  // A second instance took the path over.
  HTTPServer second(socketPath, handler);
  server->stop();
  server.reset();
  struct stat info {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  second.start();
  EXPECT_EQ(statusLine(exchange("GET /x HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(HTTPServerTest, RouteTableAnswersOverTheSocket) {
  handler = Router::handle;
  startServer();
  std::string unknown = exchange("GET /nope HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusLine(unknown), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(bodyOf(unknown), R"({"error":"no such endpoint \/nope"})");
  // A lower-case method is served as the upper-case one, not refused as another method.
  EXPECT_EQ(statusLine(exchange("get /app/ax?max=x HTTP/1.1\r\n\r\n")), "HTTP/1.1 400 Bad Request");
}

// The listening descriptor of the server bound at `path`, found among this process's sockets.
int listeningDescriptor(const std::string& path) {
  for (int fd = 0; fd < 4096; ++fd) {
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || !accepting) continue;
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sun_family == AF_UNIX &&
        path == address.sun_path)
      return fd;
  }
  return -1;
}

TEST_F(HTTPServerTest, FailedAcceptStopsTheServerAndReports) {
  std::vector<std::string> logged;
  std::mutex loggedLock;
  Log::setSink([&](std::string_view line) {
    std::lock_guard guard(loggedLock);
    logged.emplace_back(line);
  });
  std::promise<std::string> fatal;
  server = std::make_unique<HTTPServer>(socketPath, handler);
  server->onFatal = [&](const std::string& message) { fatal.set_value(message); };
  int fd = listeningDescriptor(socketPath);
  ASSERT_GE(fd, 0);
  server->start();
  // Shut down behind the server's back, so that accept fails while the server is running.
  ::shutdown(fd, SHUT_RDWR);
  std::string message = fatal.get_future().get();
  EXPECT_EQ(message, std::string("accept failed: ") + std::strerror(EINVAL));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  server.reset();
  Log::setSink({});
  EXPECT_EQ(logged, std::vector<std::string>{message});
}

// While it lives, this process can open no descriptor: every number below its lowered soft
// limit is taken by /dev/null. Everything is given back when it goes.
struct DescriptorsExhausted {
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(entry.path().filename()));
    // Descriptors come lowest number first: once one lands above every number in use, no
    // number below it is free.
    for (int fd = 0; fd <= highest;) {
      fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    rlimit lowered{static_cast<rlim_t>(fillers.back() + 1), saved.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorsExhausted() {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : fillers) ::close(fd);
  }
  rlimit saved{};
  std::vector<int> fillers;
};

TEST_F(HTTPServerTest, RunningOutOfDescriptorsPausesAcceptingWithOneLine) {
#if defined(KELO_SANITIZE)
  // The sanitizers' runtime opens descriptors of its own (a pipe to check memory it reads), so
  // with every descriptor taken its checks misfire rather than the server's code.
  GTEST_SKIP() << "AddressSanitizer's runtime needs free descriptors of its own";
#endif
  std::vector<std::string> logged;
  std::mutex loggedLock;
  Log::setSink([&](std::string_view line) {
    std::lock_guard guard(loggedLock);
    logged.emplace_back(line);
  });
  auto pressureLines = [&] {
    std::lock_guard guard(loggedLock);
    return std::count_if(logged.begin(), logged.end(), [](const std::string& line) {
      return line == std::string("http: accept: ") + std::strerror(EMFILE) +
                         "; waiting for connections to close, then accepting again";
    });
  };
  bool fatal = false;
  // Connections are held until the descriptors are back: a thread waiting in accept keeps a
  // descriptor number for the connection it will take, so answering at once would let the
  // server go on with those and never need a new one.
  std::mutex holdLock;
  std::condition_variable holdChanged;
  bool hold = true;
  auto echo = handler;
  handler = [&](const HTTPRequest& request, Connection& connection) {
    std::unique_lock guard(holdLock);
    holdChanged.wait(guard, [&] { return !hold; });
    echo(request, connection);
  };
  startServer();
  server->onFatal = [&](const std::string&) { fatal = true; };
  // Made before the descriptors run out; connecting takes none, and three stay within the
  // backlog, so no connect waits.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  {
    DescriptorsExhausted exhausted;
    for (int fd : clients) {
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::send(fd, "GET /x HTTP/1.1\r\n\r\n", 19, MSG_NOSIGNAL), 19);
    }
    ASSERT_TRUE(eventually([&] { return pressureLines() > 0; }));
  }
  {
    std::lock_guard guard(holdLock);
    hold = false;
  }
  holdChanged.notify_all();
  for (int fd : clients) {
    timeval guard{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    ::close(fd);
  }
  EXPECT_EQ(pressureLines(), 1);
  EXPECT_FALSE(fatal);
  EXPECT_TRUE(fs::exists(fs::symlink_status(socketPath)));
  server.reset();
  Log::setSink({});
}

std::string listenFailure(const std::string& path) {
  try {
    HTTPServer server(path, [](const HTTPRequest&, Connection&) {});
  } catch (const HTTPError& failure) {
    EXPECT_EQ(failure.status, 500);
    return failure.message;
  }
  return "listened";
}

TEST_F(HTTPServerTest, NonSocketFileStaysAndBindFails) {
  { std::ofstream(socketPath) << "user data"; }
  EXPECT_EQ(listenFailure(socketPath), std::string("bind: ") + std::strerror(EADDRINUSE));
  std::ifstream kept(socketPath);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "user data");
}

TEST_F(HTTPServerTest, MissingFolderFailsInBind) {
  EXPECT_EQ(listenFailure((folder.path / "missing" / "k.sock").string()),
            std::string("bind: ") + std::strerror(ENOENT));
}

TEST_F(HTTPServerTest, PathLimitIs103Bytes) {
  std::string base = folder.path.string() + "/";
  if (base.size() > 100) GTEST_SKIP() << "the temporary folder's path is too long for this test";
  std::string longest = base + std::string(103 - base.size(), 'p');
  ASSERT_EQ(longest.size(), 103u);
  EXPECT_EQ(listenFailure(longest), "listened");

  std::string tooLong = longest + "q";
  { std::ofstream(tooLong) << "kept"; }
  EXPECT_EQ(listenFailure(tooLong), "socket path too long");
  EXPECT_TRUE(fs::is_regular_file(tooLong));
}

}  // namespace
}  // namespace kelo
