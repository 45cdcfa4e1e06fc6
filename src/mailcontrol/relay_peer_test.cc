// The relay transport against a real SMTP server (tests/peers/smtp_relay.py)
// that plays each kind of relay: submission with STARTTLS, implicit TLS, and
// relays that lack what a safe send needs or fail at a chosen step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "mailcontrol/relay_socket.h"
#include "mailcontrol/test_decoding.h"
#include "mailcontrol/transport.h"
#include "peers/peer.h"
#include "peers/smtp_relay.h"
#include "support/test_ca.h"

namespace yolvanex::mailcontrol {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Shares one authority, one directory and the started relays across the tests. RelayFor supplies a
// relay with an empty record and ClientFor a client directed at it; a test changes the client or
// the message and then compares what the relay saw.
class RelayPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new yolvanex::testing::TestCA;
    dir_ = new std::string(peers::MakeTempDir("yol-relay"));
    relays_ = new std::map<std::string, std::unique_ptr<peers::SmtpRelay>>;
  }
  static void TearDownTestSuite() {
    // The relays go first because they were given directories below dir_, which is removed next.
    // An error while removing it is ignored, as the tests are over by then.
    delete relays_;
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
    delete ca_;
  }

  // The relay playing `mode` with a certificate for `name`, started once.
  static peers::SmtpRelay& RelayFor(const std::string& mode,
                                    const std::string& name = "relay.test") {
    // The key joins mode and name, as in "submission/other.test", so the same mode with another
    // certificate is a separate relay. The reference points into the map, and filling it below
    // stores the new relay there.
    auto& relay = (*relays_)[mode + "/" + name];
    if (!relay) {
      auto pair = ca_->Issue({.dns_names = {name}});
      std::string dir = *dir_ + "/" + mode + "-" + name;
      std::filesystem::create_directory(dir);
      relay = std::make_unique<peers::SmtpRelay>(
          peers::SmtpRelayOptions{.dir = dir,
                                  .port = peers::FreeLoopbackPort(),
                                  .mode = mode,
                                  .cert_pem = pair.chain,
                                  .key_pem = pair.key});
      auto st = relay->Start();
      EXPECT_TRUE(st) << st.error().message();
    }
    // A relay outlives the test that started it, so the commands and messages of earlier tests are
    // dropped before it is handed out.
    relay->ClearReceived();
    return *relay;
  }

  // A ready client whose "relay.test" on `port` is the given relay, trusting
  // the test authority.
  static Relay ClientFor(const peers::SmtpRelay& relay, const std::string& port = "587") {
    Relay client;
    client.Host = "relay.test";
    client.Port = port;
    client.User = relay.options().user;
    client.Password = relay.options().password;
    client.roots = ca_->root_pem();
    client.dial = [to = "127.0.0.1:" + std::to_string(relay.port()), port](
                      const core::Context& ctx, std::string_view network,
                      std::string_view address) -> core::Result<core::Fd> {
      // The client believes it is talking to relay.test on port 587 or 465, which decides how TLS
      // starts and which name the certificate must carry. Just the TCP connection is led to the
      // loopback port, and an address other than the expected one fails the dial.
      if (address != "relay.test:" + port) return core::Fail("unexpected address {}", address);
      return DialTCP(ctx, network, to);
    };
    return client;
  }

  static Envelope Message() {
    return {.ID = 42,
            .From = "info@example.com",
            .To = "bob@example.net",
            .Subject = "Order 17 shipped",
            .Body = kBody};
  }

  // Each line strains one rule of the encoding: 100 characters need a soft line break, a blank at
  // the end of a line must be encoded, a leading dot must survive SMTP's dot handling, and the
  // last line has both a non-ASCII letter and a literal equals sign.
  static inline const std::string kBody = "Hello Bob,\n" + std::string(100, 'x') +
                                          "\nline with a trailing blank \n.starts with a dot\n"
                                          "caf\xc3\xa9 = coffee\n";

  static yolvanex::testing::TestCA* ca_;
  static std::string* dir_;
  static std::map<std::string, std::unique_ptr<peers::SmtpRelay>>* relays_;
};

yolvanex::testing::TestCA* RelayPeerTest::ca_ = nullptr;
std::string* RelayPeerTest::dir_ = nullptr;
std::map<std::string, std::unique_ptr<peers::SmtpRelay>>* RelayPeerTest::relays_ = nullptr;

// Splits a received message at its empty line, the headers as lines.
std::pair<std::vector<std::string>, std::string> Parts(const std::string& message) {
  // Without an empty line the search gives npos: the whole message then counts as headers and the
  // body is empty.
  size_t end = message.find("\r\n\r\n");
  std::vector<std::string> headers;
  std::istringstream in(message.substr(0, end));
  for (std::string line; std::getline(in, line);) {
    // getline splits at the line feed and leaves the carriage return, which has to go before
    // headers are compared.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    headers.push_back(line);
  }
  return {headers, end == std::string::npos ? "" : message.substr(end + 4)};
}

TEST_F(RelayPeerTest, SubmissionSendsOverSTARTTLSWithAuthAndTheExactMessage) {
  auto& relay = RelayFor("submission");
  auto st = ClientFor(relay).Send(core::Context::Background(), Message());
  ASSERT_TRUE(st) << st.error().message();

  // The second EHLO is needed because the capabilities announced before STARTTLS no longer hold
  // once the connection is encrypted. AUTH comes after it, so the password does not cross the wire
  // in the clear.
  EXPECT_THAT(relay.Commands(), ElementsAre("EHLO localhost", "STARTTLS", "EHLO localhost",
                                            "AUTH PLAIN", "MAIL FROM:<info@example.com>",
                                            "RCPT TO:<bob@example.net>", "DATA", "QUIT"));
  // Without this flag the loop would also pass if no entry held a login.
  bool auth_seen = false;
  for (const auto& entry : relay.Received()) {
    if (!entry.contains("auth")) continue;
    auth_seen = true;
    // AUTH PLAIN carries three parts; the first, the identity to act for, stays empty.
    EXPECT_EQ(entry["auth"], nlohmann::json::array({"", "relay-user", "relay-password"}));
  }
  EXPECT_TRUE(auth_seen);

  auto messages = relay.Messages();
  ASSERT_EQ(messages.size(), 1u);
  auto [headers, body] = Parts(messages[0]);
  ASSERT_EQ(headers.size(), 8u);
  EXPECT_EQ(headers[0], "From: info@example.com");
  EXPECT_EQ(headers[1], "To: bob@example.net");
  EXPECT_EQ(headers[2], "Subject: Order 17 shipped");
  // The date depends on when the test runs, so its form is checked and not its value. The zone
  // must be +0000.
  EXPECT_TRUE(std::regex_match(
      headers[3], std::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                             R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                             R"(\d\d:\d\d:\d\d \+0000)")))
      << headers[3];
  // Built from the envelope's ID and the domain of the sender, so a job sent again under its id
  // carries the same Message-ID.
  EXPECT_EQ(headers[4], "Message-ID: <yolvanex-42@example.com>");
  EXPECT_EQ(headers[5], "MIME-Version: 1.0");
  EXPECT_EQ(headers[6], "Content-Type: text/plain; charset=UTF-8");
  EXPECT_EQ(headers[7], "Content-Transfer-Encoding: quoted-printable");

  // Decoding must give back the body exactly, except that its bare line feeds have become CRLF as
  // mail requires.
  EXPECT_EQ(decoding::DecodeQuotedPrintable(body),
            std::regex_replace(kBody, std::regex("\n"), "\r\n"));
  EXPECT_THAT(body, HasSubstr("blank=20\r\n"));
  // A leading dot is doubled on the wire, since a line with a single dot ends the data. One dot
  // here means that the doubling was undone and did not end up in the text.
  EXPECT_THAT(body, HasSubstr("\r\n.starts with a dot\r\n"));
  std::istringstream lines(body);
  // Quoted-printable allows 76 characters in a line, and the carriage return left by getline makes
  // it 77.
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 77u) << line;  // with CR
}

TEST_F(RelayPeerTest, ImplicitTLSOn465SendsTheSameMessage) {
  auto& relay = RelayFor("implicit");
  auto st = ClientFor(relay, "465").Send(core::Context::Background(), Message());
  ASSERT_TRUE(st) << st.error().message();
  // TLS is up before the first command here, so there is no STARTTLS and one EHLO is enough.
  EXPECT_THAT(relay.Commands(),
              ElementsAre("EHLO localhost", "AUTH PLAIN", "MAIL FROM:<info@example.com>",
                          "RCPT TO:<bob@example.net>", "DATA", "QUIT"));
  auto messages = relay.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(decoding::DecodeQuotedPrintable(Parts(messages[0]).second),
            std::regex_replace(kBody, std::regex("\n"), "\r\n"));
}

TEST_F(RelayPeerTest, ANonASCIIAddressGoesOutWithSMTPUTF8WhenOffered) {
  auto& relay = RelayFor("submission");
  Envelope message = Message();
  // The literal is split because a hex escape takes in each hex digit that follows, and the b of
  // the address would be read as part of it.
  message.To =
      "b\xc3\xb8"
      "b@example.net";
  auto st = ClientFor(relay).Send(core::Context::Background(), message);
  ASSERT_TRUE(st) << st.error().message();
  // The recipient is what needs the extension, but it is requested on MAIL FROM, where SMTP
  // expects it for the whole message.
  EXPECT_THAT(relay.Commands(), Contains("MAIL FROM:<info@example.com> SMTPUTF8"));
  EXPECT_EQ(relay.Messages().size(), 1u);
}

TEST_F(RelayPeerTest, FailuresBeforeDataArePlainAndSendNothingTheyMustNot) {
  struct Case {
    std::string name;
    std::string mode;
    std::string certificate_for = "relay.test";
    std::function<void(Relay&, Envelope&)> change = [](Relay&, Envelope&) {};
    std::string error;                    // a part of the error's text
    std::vector<std::string> never_sent;  // commands the relay must not see
  };
  // The cases follow the session from its start. Until encryption and the certificate are settled
  // and AUTH is offered, the login must not go out; after that just DATA is ruled out. Dropping
  // the roots makes the test authority unknown, so a certificate with the right name still fails.
  const Case cases[] = {
      {.name = "no STARTTLS offered",
       .mode = "no-starttls",
       .error = "relay requires STARTTLS",
       .never_sent = {"STARTTLS", "AUTH PLAIN", "DATA"}},
      {.name = "certificate of another name",
       .mode = "submission",
       .certificate_for = "other.test",
       .error = "certificate",
       .never_sent = {"AUTH PLAIN", "DATA"}},
      {.name = "system roots only",
       .mode = "submission",
       .change = [](Relay& r, Envelope&) { r.roots.reset(); },
       .error = "certificate",
       .never_sent = {"AUTH PLAIN", "DATA"}},
      {.name = "no AUTH offered",
       .mode = "no-auth",
       .error = "offers no AUTH",
       .never_sent = {"AUTH PLAIN", "DATA"}},
      {.name = "wrong password",
       .mode = "submission",
       .change = [](Relay& r, Envelope&) { r.Password = "wrong"; },
       .error = "auth: 535",
       .never_sent = {"DATA"}},
      {.name = "recipient refused",
       .mode = "refuse-rcpt",
       .error = "rcpt to: 550",
       .never_sent = {"DATA"}},
      {.name = "non-ASCII recipient without SMTPUTF8",
       .mode = "no-smtputf8",
       .change =
           [](Relay&, Envelope& e) {
             e.To =
                 "b\xc3\xb8"
                 "b@example.net";
           },
       .error = "SMTPUTF8",
       .never_sent = {"DATA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& relay = RelayFor(c.mode, c.certificate_for);
    Relay client = ClientFor(relay);
    Envelope message = Message();
    c.change(client, message);
    auto st = client.Send(core::Context::Background(), message);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    // Without DATA the relay cannot have accepted the message, so the error must not be marked
    // uncertain. The outbox records such a job as failed, which allows a retry.
    EXPECT_FALSE(IsUncertain(st.error()));
    for (const auto& command : c.never_sent) EXPECT_THAT(relay.Commands(), Not(Contains(command)));
    EXPECT_TRUE(relay.Messages().empty());
    // Looks at the recorded entries as well as the commands, so a login that reached the relay in
    // another form would also be noticed.
    if (std::ranges::count(c.never_sent, "AUTH PLAIN") != 0) {
      for (const auto& entry : relay.Received())
        EXPECT_FALSE(entry.contains("auth"));  // no credential
    }
  }
}

TEST_F(RelayPeerTest, FailuresAfterDataAreUncertainAndKeepTheirCause) {
  for (const std::string mode : {"drop-after-data", "try-later"}) {
    SCOPED_TRACE(mode);
    auto& relay = RelayFor(mode);
    auto st = ClientFor(relay).Send(core::Context::Background(), Message());
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsUncertain(st.error()));
    EXPECT_EQ(st.error().message(), "SMTP acceptance uncertain");
    ASSERT_NE(st.error().cause(), nullptr);
    // The outer text is the same for both modes, so the reason has to be read from the cause: the
    // reply code 451, or the step at which the connection dropped.
    EXPECT_THAT(st.error().cause()->message(),
                HasSubstr(mode == "try-later" ? "451" : "end of data"));
    // The relay did receive the message although Send reports an error, which is why sending it
    // again could deliver it twice.
    EXPECT_EQ(relay.Messages().size(), 1u);
  }
}

TEST_F(RelayPeerTest, CancellingEndsAWaitForTheRelaysReply) {
  auto& relay = RelayFor("slow-reply");  // answers the end of data after 20 s
  core::Context ctx = core::Context::Background().WithCancel();
  // Lets the canceller leave its loop if Send returns before a message has arrived; otherwise the
  // join below would wait forever.
  std::atomic<bool> returned = false;
  // Written by the canceller and read after the join, so it needs no atomic of its own.
  std::chrono::steady_clock::time_point cancelled;
  std::thread canceller([&] {
    // Cancel once the message is in, while the relay sits on its reply.
    while (relay.Messages().empty() && !returned) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancelled = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  auto st = ClientFor(relay).Send(ctx, Message());
  returned = true;
  auto after = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsUncertain(st.error()));
  // The uncertain error must still let its cause show through, so that a caller can tell a
  // cancellation from a fault of the relay.
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCanceled)) << st.error().cause()->message();
  // Well before the relay's reply would have come.
  EXPECT_LT(after - cancelled, std::chrono::seconds(5));
}

TEST_F(RelayPeerTest, ARelayThatNeverGreetsFailsPlainlyWithTheContext) {
  int port = peers::FreeLoopbackPort();
  core::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET,
                      .sin_port = htons(static_cast<uint16_t>(port)),
                      .sin_addr = {htonl(INADDR_LOOPBACK)},
                      .sin_zero = {}};
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes the connection from the backlog, so the dial succeeds and the wait begins
  // at the greeting. Without listen the connection would be refused at once.
  ASSERT_EQ(::listen(listener.get(), 4), 0);  // accepted by the kernel, never answered
  Relay client;
  client.Host = "127.0.0.1";
  client.Port = "587";
  client.User = "u";
  client.Password = "p";
  client.dial = [port](const core::Context& ctx, std::string_view network, std::string_view) {
    return DialTCP(ctx, network, "127.0.0.1:" + std::to_string(port));
  };
  auto started = std::chrono::steady_clock::now();
  // The context's 300 ms are what ends the wait, since the listener stays open and silent. The
  // limit of 5 s below leaves room for a slow machine.
  auto st = client.Send(core::Context::Background().WithTimeout(std::chrono::milliseconds(300)),
                        Message());
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsUncertain(st.error()));
  EXPECT_THAT(st.error().message(), HasSubstr("greeting"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace yolvanex::mailcontrol
