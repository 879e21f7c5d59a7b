// kelo-linktool: link keys and a loopback echo pair for trying the link core from outside.
//
//   kelo-linktool keygen FILE
//   kelo-linktool id FILE
//   kelo-linktool idkey FILE
//   kelo-linktool echo-server --key FILE [--bind IP] [--port N] [--once] [--relay URL [--relay-ca FILE]]
//   kelo-linktool echo-client --key FILE --id ID [--addr IP:PORT] [--relay URL [--relay-ca FILE]] [--bind IP]
//                             [--frames N] [--datagrams N] [--close-code N] [--reason TEXT]

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/system/PrivateFile.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/wire/Datagram.h"
#include "link/core/endpoint/Endpoint.h"
#include "link/core/wire/Framing.h"
#include "link/core/LinkError.h"
#include "link/core/async/Runtime.h"
#include "SessionCommands.h"

using namespace kk_link;
using namespace asio::experimental::awaitable_operators;

namespace {

const char kUsage[] =
    "usage: kelo-linktool keygen FILE\n"
    "       kelo-linktool id FILE\n"
    "       kelo-linktool idkey FILE\n"
    "       kelo-linktool echo-server --key FILE [--bind IP] [--port N] [--once] [--relay URL [--relay-ca FILE]]\n"
    "       kelo-linktool echo-client --key FILE --id ID [--addr IP:PORT] [--relay URL [--relay-ca FILE]]\n"
    "                                 [--bind IP] [--frames N] [--datagrams N] [--close-code N] [--reason TEXT]\n"
    "       kelo-linktool serve --key FILE --credential TEXT [--bind IP] [--port N] [--route PATH=BODY]...\n"
    "                           [--media SECONDS] [--no-loopback-exemption] [--relay URL [--relay-ca FILE]]\n"
    "       kelo-linktool call --key FILE --id ID (--addr IP:PORT | --relay URL) --credential TEXT\n"
    "                          [--method M] [--path P] [--connect-ms N] [--bind IP] [--relay-ca FILE]\n"
    "       kelo-linktool media-test --key FILE --id ID (--addr IP:PORT | --relay URL) --credential TEXT\n"
    "                                [--seconds N] [--connect-ms N] [--bind IP] [--relay-ca FILE]\n"
    "       kelo-linktool probe --key FILE --id ID (--addr IP:PORT | --relay URL) --credential TEXT [--ms N]\n"
    "                           [--connect-ms N] [--bind IP] [--relay-ca FILE]\n"
    "       kelo-linktool addr --key FILE --seconds N [--bind IP] [--port N] [--relay URL [--relay-ca FILE]]\n"
    "       kelo-linktool --help | -h\n"
    "\n"
    "keygen writes a new link key (never over an existing file); id prints the key's endpoint id.\n"
    "idkey writes a new P-256 identity key the same way and prints the fingerprint clients pin.\n"
    "echo-server and echo-client exchange frames and datagrams over one QUIC connection; serve\n"
    "answers sessions with the given credential and routes, call, media-test and probe are its\n"
    "clients. --connect-ms bounds the dial (a blocked source gets no answer at all). --relay names a\n"
    "relay URL (clients need --addr or --relay, and may give both; serve and the echo server print each\n"
    "address record as \"addr {json}\"); --relay-ca trusts a CA file for it instead of the system store.\n"
    "addr binds a server endpoint and prints its address records for N seconds.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

std::string readKey(const std::string& path) {
  std::string key;
  try {
    key = kelo::readFile(path);
  } catch (const std::exception& e) {
    throw error::LinkError(error::ErrorKind::Io, path + ": " + e.what());
  }
  if (key.size() != 32) throw error::LinkError(error::ErrorKind::Io, path + ": not a 32-byte link key");
  return key;
}

template <class T>
T runTask(asio::awaitable<T> task) {
  return asio::co_spawn(runtime::runtime().executor(), std::move(task), asio::use_future).get();
}

std::map<std::string, std::string> options(int argc, char** argv, int from) {
  static const std::set<std::string> valued = {"--key",    "--bind",      "--port",       "--id",    "--addr",
                                               "--frames", "--datagrams", "--close-code", "--reason",
                                               "--relay",  "--relay-ca"};
  std::map<std::string, std::string> out;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--once") {
      out[a] = "1";
    } else if (valued.count(a) && i + 1 < argc) {
      out[a] = argv[++i];
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  return out;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void relayOptions(const std::map<std::string, std::string>& o, endpoint::EndpointConfig& c) {
  if (o.count("--relay")) c.relays = {o.at("--relay")};
  if (o.count("--relay-ca")) c.relayCa = o.at("--relay-ca");
}

// Echoes every frame of one stream until the peer finishes it.
asio::awaitable<void> echoStream(transport::Stream s) {
  try {
    while (auto frame = co_await framing::read_frame(*s.recv, framing::kControlLimit))
      co_await framing::write_frame(*s.send, *frame, framing::kControlLimit);
    co_await s.send->finish();
  } catch (const error::LinkError& e) {
    say(std::string("stream ended: ") + e.what());
  }
}

asio::awaitable<void> serveConnection(transport::ConnPtr conn) {
  say("connected: " + conn->remote_id());
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [conn]() -> asio::awaitable<void> {
    while (auto d = co_await conn->read_datagram()) conn->send_datagram(*d);
  }, asio::detached);
  asio::co_spawn(ex, [conn, ex]() -> asio::awaitable<void> {
    while (auto s = co_await conn->accept_bi()) asio::co_spawn(ex, echoStream(std::move(*s)), asio::detached);
  }, asio::detached);
  auto ended = co_await conn->closed();
  auto info = ended.info(conn->recorded_close());
  // The reason is the peer's text.
  say("closed: " + kelo::escapeForLog(info.describe()));
}

int echoServer(const std::map<std::string, std::string>& o) {
  endpoint::EndpointConfig c;
  c.role = endpoint::Role::server;
  c.secretKey = readKey(o.at("--key"));
  if (o.count("--port")) c.port = uint16_t(std::stoi(o.at("--port")));
  c.bindIps = {asio::ip::make_address(o.count("--bind") ? o.at("--bind") : "127.0.0.1")};
  relayOptions(o, c);
  auto ep = runTask(endpoint::Endpoint::bind(c));
  auto info = ep->addr_info();
  say("listening " + info.id + " " + (info.direct.empty() ? "" : info.direct.front()));
  // Each address record as it changes, the first one too.
  asio::co_spawn(runtime::runtime().executor(), [](auto watch) -> asio::awaitable<void> {
    say("addr " + watch.borrow().to_json().dump());
    while (co_await watch.changed()) say("addr " + watch.borrow().to_json().dump());
  }(ep->watch_addr_info()), asio::detached);
  bool once = o.count("--once");
  runTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while (auto in = co_await ep->accept()) {
      if (once) {
        co_await serveConnection(in->conn);
        co_return;
      }
      asio::co_spawn(ex, serveConnection(in->conn), asio::detached);
    }
  }());
  ep->close();
  return 0;
}

asio::awaitable<void> clientSession(std::shared_ptr<endpoint::Endpoint> ep, endpoint::AddrInfo target, int frames,
                                    int datagrams, uint64_t code, std::string reason) {
  auto conn = co_await ep->connect(target);
  say("connected: " + conn->remote_id());
  auto p = conn->path({});
  say(std::string("path: ") + path::name(p.kind) + " " + p.remote.value_or(""));
  auto s = co_await conn->open_bi();
  for (int i = 0; i < frames; ++i) {
    kelo::Json frame = {{"n", i}, {"t", "echo"}};
    co_await framing::write_frame(*s.send, frame, framing::kControlLimit);
    auto back = co_await framing::read_frame(*s.recv, framing::kControlLimit);
    if (!back || (*back)["n"] != i) throw error::protocol("echo of frame " + std::to_string(i) + " is wrong");
  }
  co_await s.send->finish();
  say("frames echoed: " + std::to_string(frames));
  datagram::Counters counters;
  for (int i = 0; i < datagrams; ++i) datagram::send_raw(*conn, counters, datagram::frame(7, "dgram " + std::to_string(i)));
  int back = 0;
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(5));
  while (back < datagrams) {
    auto r = co_await (conn->read_datagram() || deadline.async_wait(asio::use_awaitable));
    if (r.index() == 1) break;
    if (!std::get<0>(r)) break;
    ++back;
  }
  say("datagrams echoed: " + std::to_string(back) + "/" + std::to_string(datagrams));
  conn->close(session::CloseCode::from_number(code), reason);
  auto ended = co_await conn->closed();
  say("closed: " + kelo::escapeForLog(ended.info(conn->recorded_close()).describe()));
}

int echoClient(const std::map<std::string, std::string>& o) {
  endpoint::EndpointConfig c;
  c.role = endpoint::Role::client;
  c.secretKey = readKey(o.at("--key"));
  c.bindIps = {asio::ip::make_address(o.count("--bind") ? o.at("--bind") : "127.0.0.1")};
  relayOptions(o, c);
  if (!o.count("--addr") && !o.count("--relay")) throw std::invalid_argument("--addr or --relay is needed");
  int frames = o.count("--frames") ? std::stoi(o.at("--frames")) : 3;
  int datagrams = o.count("--datagrams") ? std::stoi(o.at("--datagrams")) : 3;
  uint64_t code = o.count("--close-code") ? std::stoull(o.at("--close-code")) : 0;
  std::string reason = o.count("--reason") ? o.at("--reason") : "echo done";
  auto ep = runTask(endpoint::Endpoint::bind(c));
  endpoint::AddrInfo target{o.at("--id"), c.relays, {}};
  if (o.count("--addr")) target.direct.push_back(o.at("--addr"));
  int status = 0;
  try {
    runTask(clientSession(ep, target, frames, datagrams, code, reason));
  } catch (const std::exception& e) {
    say(std::string("error: ") + e.what());
    status = 1;
  }
  ep->close();
  return status;
}

}  // namespace

static int command(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    if ((cmd == "keygen" || cmd == "idkey") && argc == 3) {
      struct stat st {};
      if (lstat(argv[2], &st) == 0) {
        std::fprintf(stderr, "%s exists; %s does not replace a key\n", argv[2], cmd.c_str());
        return 1;
      }
      if (cmd == "keygen") {
        kelo::writePrivateFileAtomically(argv[2], binding::generate_link_key());
        return 0;
      }
      std::string key = kelo::crypto::generateP256Key();
      kelo::writePrivateFileAtomically(argv[2], key);
      say(binding::identity_fingerprint(key));
      return 0;
    }
    if (cmd == "id" && argc == 3) {
      say(kelo::hexEncode(binding::link_public_key(readKey(argv[2]))));
      return 0;
    }
    if (cmd == "echo-server") return echoServer(options(argc, argv, 2));
    if (cmd == "echo-client") return echoClient(options(argc, argv, 2));
    if (int rc = sessionCommand(cmd, argc, argv); rc >= 0) return rc;
  } catch (const std::out_of_range&) {
    return usage();
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return usage();
}

// The link runtime and every endpoint stop before main returns, so exit() never runs the
// static destructors under live link threads.
int main(int argc, char** argv) {
  int rc = command(argc, argv);
  kk_link::runtime::shutdown();
  return rc;
}
