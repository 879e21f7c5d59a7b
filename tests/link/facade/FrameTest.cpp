#include <gtest/gtest.h>

#include "link/facade/KeloLink.h"

namespace kk_link_ffi {
namespace {

TEST(FacadeFrame, CloseCodeNames) {
  const std::pair<uint64_t, const char*> cases[] = {{0, "normal"},       {1, "unauthorized"}, {2, "rate-limited"},
                                                    {3, "busy"},         {4, "protocol"},     {5, "shutting-down"},
                                                    {6, "replaced"},     {7, "other"},        {99, "other"}};
  for (auto [code, name] : cases) EXPECT_EQ(closeCodeName(code), name) << code;
}

TEST(FacadeFrame, ErrorTextsFollowTheirKinds) {
  struct Case {
    LinkError error;
    const char* text;
  };
  const Case cases[] = {
      {LinkError(ErrorKind::InvalidArgument, "m"), "invalid argument: m"},
      {LinkError(ErrorKind::Bind, "m"), "bind failed: m"},
      {LinkError(ErrorKind::Connect, "m"), "connect failed: m"},
      {LinkError(ErrorKind::Timeout, "connect"), "timed out: connect"},
      {LinkError(DenyCode::rateLimited, "m"), "denied (rate-limited): m"},
      {LinkError(ErrorKind::Protocol, "m"), "protocol error: m"},
      {LinkError(ErrorKind::Closed, "m"), "session closed: m"},
      {LinkError(ErrorKind::Binding, "m"), "binding: m"},
      {LinkError(ErrorKind::Datagram, "m"), "datagram: m"},
      {LinkError(ErrorKind::Io, "m"), "m"},
      {LinkError(ErrorKind::Media, "m"), "media: m"},
      {LinkError(ErrorKind::Internal, "panic: boom"), "panic: boom"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
  EXPECT_EQ(LinkError(DenyCode::busy, "no answer").code(), DenyCode::busy);
}

TEST(FacadeFrame, LinkKeysAndTheirIds) {
  Bytes key = generateLinkKey();
  ASSERT_EQ(key.size(), 32u);
  std::string id = linkPublicKey(key);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (size_t size : {31u, 0u, 33u}) {
    try {
      linkPublicKey(Bytes(size, 'k'));
      ADD_FAILURE() << size;
    } catch (const LinkError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(e.message(), "a link key is 32 bytes, not " + std::to_string(size));
    }
  }
}

TEST(FacadeFrame, FixedAnswers) {
  EXPECT_EQ(linkVersion(), "0.1.0");
  GuardSettings g = defaultGuardSettings();
  EXPECT_EQ(g.failureLimit, 10u);
  EXPECT_EQ(g.failureWindowMs, 60000u);
  EXPECT_EQ(g.cooldownMs, 300000u);
  EXPECT_EQ(g.maxSessions, 32u);
  EXPECT_EQ(g.maxUnauthenticated, 4u);
  EXPECT_TRUE(g.exempt.empty());
}

TEST(FacadeFrame, BindingErrorsPassThrough) {
  try {
    signBinding(Bytes(96, '\x04'), std::string(64, 'a'));
    ADD_FAILURE();
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Binding);
    EXPECT_NE(e.message().find("got 96"), std::string::npos) << e.message();
  }
  try {
    signBinding(Bytes(97, '\x04'), "not hex");
    ADD_FAILURE();
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
  }
}

}  // namespace
}  // namespace kk_link_ffi
