/*
 * Tests the parts of Relay that need no live connection, and the marking of uncertain failures.
 * Both table tests start from Complete(), a relay that is ready, and apply one row's change to it.
 */
#include "mailcontrol/transport.h"

#include <gtest/gtest.h>

namespace yolvanex::mailcontrol {
namespace {

// Must itself be Ready; otherwise the rows expecting a refusal would pass for the wrong reason.
Relay Complete() {
  Relay r;
  r.Host = "relay.example.com";
  r.Port = "587";
  r.User = "user";
  r.Password = "secret";
  return r;
}

TEST(RelayTest, ReadyNeedsAUsableHostAnExactPortAndCredentials) {
  struct Case {
    const char* name;
    // A plain function pointer, so the rows' lambdas cannot capture anything.
    void (*change)(Relay&);
    bool ready;
  };
  const Case cases[] = {
      {"nothing set", [](Relay& r) { r = Relay(); }, false},
      {"complete on 587", [](Relay&) {}, true},
      {"465", [](Relay& r) { r.Port = "465"; }, true},
      {"25", [](Relay& r) { r.Port = "25"; }, false},
      {"leading blank", [](Relay& r) { r.Port = " 587"; }, false},
      {"leading zero", [](Relay& r) { r.Port = "0587"; }, false},
      {"host with a blank", [](Relay& r) { r.Host = "a b"; }, false},
      {"host with a slash", [](Relay& r) { r.Host = "a/b"; }, false},
      {"host with a CR", [](Relay& r) { r.Host = "a\r"; }, false},
      {"no host", [](Relay& r) { r.Host.clear(); }, false},
      {"no user", [](Relay& r) { r.User.clear(); }, false},
      {"no password", [](Relay& r) { r.Password.clear(); }, false},
  };
  for (const auto& c : cases) {
    Relay r = Complete();
    c.change(r);
    EXPECT_EQ(r.Ready(), c.ready) << c.name;
  }
}

TEST(RelayTest, BadConfigurationOrEnvelopeIsRefusedBeforeAnyConnection) {
  struct Case {
    const char* name;
    void (*change)(Relay&, Envelope&);
  };
  const Case cases[] = {
      {"relay not ready", [](Relay& r, Envelope&) { r.Password.clear(); }},
      {"bad From", [](Relay&, Envelope& e) { e.From = "Info <info@example.com>"; }},
      {"bad To", [](Relay&, Envelope& e) { e.To = "bob@"; }},
      {"subject with a line feed", [](Relay&, Envelope& e) { e.Subject = "a\nBcc: x@y.z"; }},
  };
  for (const auto& c : cases) {
    // Counted afresh for each row, so one row's dial cannot show up in the next.
    int dials = 0;
    Relay r = Complete();
    // Stands in for the real connect and fails too, so an error from Send alone proves nothing;
    // the message and the count below show that it stopped before dialling.
    r.dial = [&dials](const core::Context&, std::string_view, std::string_view) {
      ++dials;
      return core::Result<core::Fd>(std::unexpected(core::Error("no")));
    };
    Envelope e{.ID = 1,
               .From = "info@example.com",
               .To = "bob@example.net",
               .Subject = "s",
               .Body = "b\n"};
    c.change(r, e);
    auto st = r.Send(core::Context::Background(), e);
    // ASSERT, not EXPECT: the next check reads error(), which needs a failed status.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "invalid relay configuration or envelope") << c.name;
    EXPECT_EQ(dials, 0) << c.name;
  }
}

TEST(UncertainErrorTest, KeepsItsTextAndItsCause) {
  core::Error cause("smtp relay: end of data: read: unexpected EOF", core::ErrorKind::kEOF);
  core::Error err = UncertainError(cause);
  EXPECT_EQ(err.message(), "SMTP acceptance uncertain");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), cause.message());
  // The kind belongs to the cause, so this shows that Is looks through the wrapper.
  EXPECT_TRUE(err.Is(core::ErrorKind::kEOF));
  EXPECT_TRUE(IsUncertain(err));
  // Another layer of context on top must leave the mark findable, while the bare cause below must
  // not carry it.
  EXPECT_TRUE(IsUncertain(core::Errorf("send job 3: {}", err)));
  EXPECT_FALSE(IsUncertain(cause));
}

}  // namespace
}  // namespace yolvanex::mailcontrol
