/*
 * Delivers one message to an SMTP relay and separates failures that surely left it undelivered
 * from those that leave its fate open. Relay::Send checks configuration and envelope, dials, then
 * drives a Dialogue that sends one command at a time and reads the whole reply before the next.
 * Both work on the same RelaySocket, so the STARTTLS handshake may start only once the 220 reply
 * has been read. The order is fixed: TLS before AUTH, AUTH before the envelope, and from the first
 * message byte on every failure goes through UncertainError.
 */
#include "mailcontrol/transport.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "core/base64url.h"
#include "mailcontrol/relay_socket.h"
#include "mailcontrol/rules.h"
#include "mailcontrol/smtp_message.h"

namespace yolvanex::mailcontrol {

namespace {

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Bounds ReadReply, which would otherwise go on for as long as a relay sends continuation lines.
constexpr int kMaxReplyLines = 100;

struct Reply {
  int code = 0;
  std::string text;  // the lines' texts, joined by line feeds
  std::vector<std::string> lines;
};

bool IsASCII(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// One SMTP client dialogue on a connection (RFC 5321): commands, their
// multi-line replies and the extensions the last greeting offered.
class Dialogue {
 public:
  explicit Dialogue(RelaySocket& sock) : sock_(sock) {}

  // Reads lines until one has a blank, or nothing, after its code; a '-' there announces another
  // line. "250-a" then "250 b" gives code 250, lines {"a", "b"} and text "a\nb". A lone "250" is
  // complete, with an empty text.
  core::Result<Reply> ReadReply(std::string_view step) {
    Reply reply;
    for (int i = 0; i < kMaxReplyLines; ++i) {
      auto line = sock_.ReadLine();
      if (!line) return core::Fail("smtp relay: {}: {}", step, line.error());
      const std::string& l = *line;
      bool well_formed = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                         std::isdigit(static_cast<unsigned char>(l[1])) &&
                         std::isdigit(static_cast<unsigned char>(l[2])) &&
                         (l.size() == 3 || l[3] == ' ' || l[3] == '-');
      // The digit checks come first, since std::stoi throws on text that is no number.
      int code = well_formed ? std::stoi(l.substr(0, 3)) : 0;
      // All lines of a reply must carry the same code; 0 means no line has been taken yet.
      if (!well_formed || (reply.code != 0 && code != reply.code)) {
        return core::Fail("smtp relay: {}: malformed reply {:?}", step, l.substr(0, 80));
      }
      reply.code = code;
      reply.lines.push_back(l.size() > 4 ? l.substr(4) : "");
      if (!reply.text.empty()) reply.text += '\n';
      reply.text += reply.lines.back();
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
    return core::Fail("smtp relay: {}: reply longer than {} lines", step, kMaxReplyLines);
  }

  core::Result<Reply> Exchange(std::string_view step, std::string_view line) {
    if (auto st = sock_.Write(std::string(line) + "\r\n"); !st) {
      return core::Fail("smtp relay: {}: {}", step, st.error());
    }
    return ReadReply(step);
  }

  // The reply when its code is one of `expected`; any other is a refusal.
  static core::Result<Reply> Accepted(std::string_view step, core::Result<Reply> reply,
                                      std::initializer_list<int> expected) {
    if (!reply) return reply;
    for (int code : expected) {
      if (reply->code == code) return reply;
    }
    return core::Fail("smtp relay: {}: {} {}", step, reply->code, reply->text);
  }

  // For replies that no command line asks for: the greeting and the verdict on the message data.
  core::Result<Reply> Expect(std::string_view step, std::initializer_list<int> expected) {
    return Accepted(step, ReadReply(step), expected);
  }

  core::Result<Reply> Command(std::string_view step, std::string_view line,
                              std::initializer_list<int> expected) {
    return Accepted(step, Exchange(step, line), expected);
  }

  // EHLO, or HELO when EHLO is refused as unknown (HELO offers no extensions).
  core::Status Hello() {
    extensions_.clear();
    auto ehlo = Exchange("ehlo", "EHLO localhost");
    // Only a 5xx reply leads to HELO; a 4xx reply or a broken connection is returned as the
    // failure of EHLO. After HELO the extension map stays empty, so Send then stops at its
    // STARTTLS or AUTH check.
    if (ehlo && ehlo->code / 100 == 5) {
      auto helo = Command("helo", "HELO localhost", {250});
      if (!helo) return std::unexpected(helo.error());
      return core::Ok();
    }
    ehlo = Accepted("ehlo", std::move(ehlo), {250});
    if (!ehlo) return std::unexpected(ehlo.error());
    for (size_t i = 1; i < ehlo->lines.size(); ++i) {
      std::string_view line = ehlo->lines[i];
      std::string keyword(line.substr(0, line.find(' ')));
      for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      extensions_.emplace(keyword,
                          line.size() > keyword.size() ? line.substr(keyword.size() + 1) : "");
    }
    return core::Ok();
  }

  bool Offers(const std::string& extension) const { return extensions_.contains(extension); }

 private:
  RelaySocket& sock_;
  std::map<std::string, std::string> extensions_;
};

}  // namespace

core::Error UncertainError(const core::Error& err) {
  return core::Error(std::string(kUncertainText)).Wrapping(err);
}

// Searches the whole cause chain, so context wrapped around the error later does not hide it. An
// error with the same text but no cause does not count.
bool IsUncertain(const core::Error& err) {
  for (const core::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message() == kUncertainText && e->cause() != nullptr) return true;
  }
  return false;
}

Relay RelayFromEnv() {
  Relay relay;
  relay.Host = Env("YOLVANEX_MAIL_RELAY_HOST");
  relay.Port = Env("YOLVANEX_MAIL_RELAY_PORT");
  if (relay.Port.empty()) relay.Port = "587";
  relay.User = Env("YOLVANEX_MAIL_RELAY_USER");
  relay.Password = Env("YOLVANEX_MAIL_RELAY_PASSWORD");
  return relay;
}

bool Relay::Ready() const {
  // The host is also put into the SMTP dialogue and the TLS name, so
  // anything that could break a line or a name disqualifies it.
  return !Host.empty() && Host.find_first_of("/ \r\n") == std::string::npos &&
         (Port == "465" || Port == "587") && !User.empty() && !Password.empty();
}

core::Status Relay::Send(const core::Context& ctx, const Envelope& envelope) {
  // Has to precede dialling: the addresses are pasted into command lines and the subject into a
  // header, where a line break would start a line of its own.
  if (!Ready() || !Address(envelope.From) || !Address(envelope.To) ||
      HasControlCharacter(envelope.Subject)) {
    return core::Fail(
        core::Error("invalid relay configuration or envelope", core::ErrorKind::kInvalid));
  }
  const std::string address = JoinHostPort(Host, Port);
  auto fd = dial ? dial(ctx, "tcp", address) : DialTCP(ctx, "tcp", address);
  if (!fd) return core::Fail("smtp relay: {}", fd.error());
  // The 30 s fallback starts counting here, after the connection is open; dialling itself is given
  // only the context.
  const auto deadline = ctx.Deadline().value_or(Clock::now() + std::chrono::seconds(30));
  RelaySocket sock(std::move(*fd), ctx, deadline);
  Dialogue smtp(sock);
  const TLSSettings tls{.server_name = Host, .roots = roots};

  // On 465 the relay expects the handshake before it says anything; on 587 the greeting and first
  // EHLO travel in clear.
  if (Port == "465") {
    if (auto st = sock.StartTLS(tls); !st) return core::Fail("smtp relay: {}", st.error());
  }
  if (auto greeting = smtp.Expect("greeting", {220}); !greeting) {
    return std::unexpected(greeting.error());
  }
  if (auto st = smtp.Hello(); !st) return st;
  if (!sock.encrypted()) {
    // Submission: nothing, credentials least of all, goes out in clear.
    if (!smtp.Offers("STARTTLS")) {
      return core::Fail(core::Error("relay requires STARTTLS"));
    }
    if (auto st = smtp.Command("starttls", "STARTTLS", {220}); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = sock.StartTLS(tls); !st) return core::Fail("smtp relay: {}", st.error());
    // Extensions heard before TLS could have been altered on the way and may differ from those
    // offered now, so Hello clears and reads them anew.
    if (auto st = smtp.Hello(); !st) return st;
  }

  if (!smtp.Offers("AUTH")) return core::Fail("smtp relay: auth: the relay offers no AUTH");
  std::string plain;
  // The PLAIN response is an empty authorization identity, NUL, user, NUL, password: "user" and
  // "secret" make 12 bytes.
  plain += '\0';
  plain += User;
  plain += '\0';
  plain += Password;
  if (auto st = smtp.Command("auth", "AUTH PLAIN " + core::Base64(plain), {235}); !st) {
    return std::unexpected(st.error());
  }

  std::string mail_from = "MAIL FROM:<" + envelope.From + ">";
  // One non-ASCII address, sender or recipient, is enough to need the parameter, which is given
  // once on MAIL FROM.
  if (!IsASCII(envelope.From) || !IsASCII(envelope.To)) {
    if (!smtp.Offers("SMTPUTF8")) {
      return core::Fail("smtp relay: mail from: a non-ASCII address needs SMTPUTF8, not offered");
    }
    mail_from += " SMTPUTF8";
  }
  if (auto st = smtp.Command("mail from", mail_from, {250}); !st)
    return std::unexpected(st.error());
  // 251 also means acceptance: the recipient is not local and the relay will forward.
  if (auto st = smtp.Command("rcpt to", "RCPT TO:<" + envelope.To + ">", {250, 251}); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = smtp.Command("data", "DATA", {354}); !st) return std::unexpected(st.error());

  // From the first header byte on, the relay may hold the message.
  DotWriter data([&sock](std::string_view bytes) { return sock.Write(bytes); });
  auto write = [&data](std::string_view bytes) { return data.Write(bytes); };
  // Each step runs only if the one before succeeded, so a broken body is never closed as if it
  // were a complete message.
  core::Status sent = write(HeaderBlock(envelope, std::chrono::system_clock::now()));
  if (sent) sent = writeBody(write, envelope.Body);
  if (sent) sent = data.Close();
  if (!sent) return core::Fail(UncertainError(core::Errorf("smtp relay: data: {}", sent.error())));
  // Even a clear refusal such as 554 is reported as uncertain here, like a lost connection.
  if (auto accepted = smtp.Expect("end of data", {250}); !accepted) {
    return core::Fail(UncertainError(accepted.error()));
  }

  (void)smtp.Command("quit", "QUIT", {221});
  // The 250 already settled delivery, so the outcome of QUIT is dropped; a failure there must not
  // make the caller send again.
  return core::Ok();
}

}  // namespace yolvanex::mailcontrol
