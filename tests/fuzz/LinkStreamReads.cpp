// What a link peer writes on a call's stream after the request: the response head frame and
// a duplex call's messages. Each input is read twice, handed over one byte at a time and all
// at once: both reads must agree. A head read gives a status of 100…999 with lower-case header
// names; the duplex messages read write back to exactly the bytes they came from; every
// failure is the link's own typed error.
#include "Promise.h"
#include "link/core/LinkError.h"
#include "link/core/MemoryStream.h"
#include "link/core/session/Duplex.h"
#include "link/core/session/Rpc.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

using namespace kk_link;

namespace {

struct Outcome {
  std::vector<std::string> values;  // what was read, written back
  std::string error;                // kind and text of the failure; empty at a clean end
  bool operator==(const Outcome&) const = default;
};

std::string describe(const error::LinkError& e) { return std::to_string(int(e.kind())) + ":" + e.what(); }

template <class Read>
Outcome run(Read read) {
  Outcome out;
  bool finished = false;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await read(out);
        } catch (const error::LinkError& e) {
          check(e.kind() == error::ErrorKind::Protocol || e.kind() == error::ErrorKind::Closed);
          out.error = describe(e);
        }
        finished = true;
      },
      asio::detached);
  io.run();
  check(finished);
  return out;
}

Outcome readHead(const std::string& bytes, size_t chunk) {
  return run([&](Outcome& out) -> asio::awaitable<void> {
    test::MemoryRecv recv(bytes, chunk);
    auto [status, headers] = co_await rpc::read_response_head(recv);
    check(status >= 100 && status <= 999);
    std::string value = std::to_string(status);
    for (const auto& [name, text] : headers) {
      for (char c : name) check(!(c >= 'A' && c <= 'Z'));
      value += "\n" + name + ": " + text;
    }
    out.values.push_back(value);
  });
}

Outcome readDuplex(const std::string& bytes, size_t chunk) {
  return run([&](Outcome& out) -> asio::awaitable<void> {
    rpc::DuplexReceiver receiver(rpc::RpcBody(std::make_unique<test::MemoryRecv>(bytes, chunk)));
    std::string consumed;
    while (auto message = co_await receiver.recv()) {
      consumed += message->encode();
      check(bytes.compare(0, consumed.size(), consumed) == 0);
      out.values.push_back(message->encode());
    }
    check(consumed == bytes);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) check(readHead(bytes, 1) == readHead(bytes, bytes.size() + 1));
  else check(readDuplex(bytes, 1) == readDuplex(bytes, bytes.size() + 1));
  return 0;
}
