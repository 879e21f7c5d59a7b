#include <gtest/gtest.h>

#include "../LoopbackFixture.h"
#include "base/text/Encoding.h"
#include "link/core/wire/Framing.h"
#include "link/core/LinkError.h"
#include "link/core/wire/Records.h"

using namespace kk_link;
using test::Loopback;
using test::run;

namespace {

error::LinkError connectFailure(endpoint::Endpoint& from, const endpoint::AddrInfo& to) {
  try {
    run(from.connect(to));
  } catch (const error::LinkError& e) {
    return e;
  }
  ADD_FAILURE() << "the connection was made";
  return error::LinkError(error::ErrorKind::Io, "");
}

}  // namespace

TEST_F(Loopback, BothSidesLearnTheOtherKey) {
  auto [c, in] = connectPair();
  EXPECT_EQ(c->remote_id(), server->id());
  EXPECT_EQ(in.conn->remote_id(), client->id());
  EXPECT_EQ(c->remote_id().size(), 64u);
  EXPECT_EQ(c->path({}).kind, path::PathKind::lan);
  EXPECT_GT(c->max_datagram_size(), 1000u);
  ASSERT_TRUE(in.permit);
  // The accept loop places it in its pool once it knows the peer.
  EXPECT_EQ(in.permit->stage(), guard::Permit::Stage::Pending);
}

TEST_F(Loopback, WrongPinFailsTheHandshake) {
  auto target = serverAddr();
  target.id = kelo::hexEncode(binding::link_public_key(binding::generate_link_key()));
  auto e = connectFailure(*client, target);
  EXPECT_EQ(e.kind(), error::ErrorKind::Connect);
  EXPECT_EQ(e.message(), "peer's key is not the dialled endpoint id");
}

TEST_F(Loopback, ImpostorAtTheDialledAddressFails) {
  auto impostor = bindOn(endpoint::Role::server);
  auto target = impostor->addr_info();
  target.id = server->id();
  auto e = connectFailure(*client, target);
  EXPECT_EQ(e.kind(), error::ErrorKind::Connect);
  EXPECT_EQ(e.message(), "peer's key is not the dialled endpoint id");
  impostor->close();
}

TEST_F(Loopback, FramesBothWaysAndCloseCodes) {
  auto [c, in] = connectPair();
  auto stream = run(c->open_bi());
  run(framing::write_frame(*stream.send, session::hello_message({"pair 1", {"d", "Phone"}, {}, {}}),
                           framing::kControlLimit));
  auto accepted = run(in.conn->accept_bi());
  ASSERT_TRUE(accepted);
  auto hello = run(framing::read_frame(*accepted->recv, framing::kControlLimit));
  ASSERT_TRUE(hello);
  EXPECT_EQ(session::read_hello(*hello).credential, "pair 1");
  run(framing::write_frame(*accepted->send, {{"t", "welcome"}}, framing::kControlLimit));
  EXPECT_EQ(*run(framing::read_frame(*stream.recv, framing::kControlLimit)), kelo::Json({{"t", "welcome"}}));

  // A frame over the reader's limit is refused with the length named.
  run(framing::write_frame(*stream.send, {{"big", std::string(70'000, 'x')}}, framing::kControlLimit));
  try {
    run(framing::read_frame(*accepted->recv, framing::kCallHeadLimit));
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Protocol);
    EXPECT_EQ(e.message(), "frame of 70010 bytes is over 65536");
  }

  run(stream.send->finish());
  in.conn->close(session::CloseCode::shuttingDown, "bye now");
  EXPECT_TRUE(in.conn->is_closed());  // at once, before the close is on the wire
  EXPECT_TRUE(in.conn->send_datagram("\x11x").has_value());
  auto ended = run(c->closed());
  auto info = ended.info(c->recorded_close());
  EXPECT_EQ(info.describe(), "shutting-down by peer: bye now");
  auto local = run(in.conn->closed()).info(in.conn->recorded_close());
  EXPECT_EQ(local.describe(), "shutting-down locally: bye now");
  EXPECT_TRUE(c->is_closed());
  EXPECT_THROW(run(c->open_bi()), error::LinkError);
}

TEST_F(Loopback, BulkStreamArrivesWhole) {
  auto [c, in] = connectPair();
  auto stream = run(c->open_bi());
  std::string data(6 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7919 % 251);
  auto writer = asio::co_spawn(runtime::runtime().executor(),
                               [&]() -> asio::awaitable<void> {
                                 co_await stream.send->write_all(data);
                                 co_await stream.send->finish();
                               },
                               asio::use_future);
  auto accepted = run(in.conn->accept_bi());
  ASSERT_TRUE(accepted);
  std::string got = run([&]() -> asio::awaitable<std::string> {
    std::string all;
    char buf[16384];
    for (;;) {
      auto n = co_await accepted->recv->read(std::span<char>(buf, sizeof buf));
      if (!n) break;
      all.append(buf, *n);
    }
    co_return all;
  }());
  writer.get();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  auto counters = c->counters();
  EXPECT_GT(counters.bytesSent, data.size());
}
