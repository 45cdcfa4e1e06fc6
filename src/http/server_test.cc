// The server over real sockets and real TLS on 127.0.0.1.

#include "http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "http/error_reply.h"
#include "http/hijack.h"
#include "http/in_process_server.h"
#include "http/multipart_form.h"
#include "http/recorder.h"
#include "http/response_controller.h"
#include "http/status.h"
#include "http/test_client.h"
#include "peers/free_port.h"

namespace yolvanex::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Response;
using ::testing::StartsWith;
using testing::TlsOptions;

const testing::KeyFiles& SharedPair() {
  static const std::string dir = testing::TempDir();
  static const testing::KeyFiles pair = testing::MakeSelfSigned(dir, "", "first");
  return pair;
}

TlsOptions Tls(std::string sni = "") {
  TlsOptions o;
  o.enabled = true;
  o.server_name = std::move(sni);
  return o;
}

// A refusal the way the handlers answer a body over their limit.
void RefuseOverLimit(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(R"({"success":false,"error":")" + std::string(text) + "\"}\n");
}

// Routes with a limit of 1 MiB on their body, one for each way a handler
// reads one: whole through ReadBody (a JSON body), as a form, or in pieces
// as it comes (a raw upload).
void LimitedRoutes(ResponseWriter& w, Request& r) {
  constexpr size_t kLimit = 1 << 20;
  if (r.path == "/limit/json") {
    if (!ReadBody(r, kLimit))
      return RefuseOverLimit(w, kStatusBadRequest, "SQL required (maximum 1 MB)");
  } else if (r.path == "/limit/form") {
    const MultipartLimits limits{.max_memory = kLimit, .max_body = kLimit, .max_parts = 10};
    if (!ReadMultipartForm(r, limits)) {
      return RefuseOverLimit(w, kStatusBadRequest, "upload a SQL or gzip dump, maximum 128 MB");
    }
  } else {
    std::array<char, 16 * 1024> piece;
    size_t taken = 0;
    for (;;) {
      auto n = r.body().Read(piece);
      if (!n || *n == 0) break;
      taken += *n;
      if (taken > kLimit) return RefuseOverLimit(w, kStatusRequestEntityTooLarge, "file too large");
    }
  }
  (void)w.Write("taken\n");
}

void Routes(ResponseWriter& w, Request& r) {
  if (r.path.starts_with("/limit/")) {
    LimitedRoutes(w, r);
  } else if (r.path == "/hello") {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("hello " + r.Query().Get("name"));
  } else if (r.path == "/echo") {
    auto body = ReadBody(r, 32 << 20);
    if (!body) {
      w.WriteHeader(kStatusBadRequest);
      (void)w.Write(body.error().message());
      return;
    }
    (void)w.Write(*body);
  } else if (r.path == "/stream") {
    for (int i = 0; i < 3; ++i) {
      (void)w.Write("part" + std::to_string(i));
      (void)w.Flush();
    }
  } else if (r.path == "/sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(r.Query().Get("ms").c_str())));
    (void)w.Write("slept");
  } else if (r.path == "/empty") {
    w.WriteHeader(kStatusNoContent);
  } else if (r.path.starts_with("/info")) {
    (void)w.Write(r.method + " " + r.host + " " + (r.tls ? "tls" : "plain") + " " + r.raw_path +
                  " " + r.header.Get("X-Test"));
  } else {
    w.WriteHeader(kStatusNotFound);
  }
}

// A server on a free port, serving on its own thread.
class Running {
 public:
  explicit Running(ServerConfig config) {
    if (!config.handler) config.handler = Routes;
    auto s = testing::ListenOnTestPort(std::move(config));
    if (!s) ADD_FAILURE() << s.error().message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~Running() {
    server_->Close();
    thread_.join();
    server_.reset();
  }
  Server& server() { return *server_; }
  int port() const { return server_->Port(); }
  void Join() { thread_.join(); }
  core::Status served() const { return served_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  core::Status served_;
};

ServerConfig TlsConfig() {
  ServerConfig c;
  c.tls = TLSConfig{SharedPair().cert, SharedPair().key};
  return c;
}

// Routes, noting when the first handler has started.
ServerConfig Signalling(ServerConfig config, std::atomic<bool>& started) {
  config.handler = [&started](ResponseWriter& w, Request& r) {
    started = true;
    Routes(w, r);
  };
  return config;
}

void WaitFor(const std::atomic<bool>& flag) {
  while (!flag) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

core::Result<Response> Get(Client& c, const std::string& path, std::string extra = "") {
  if (auto ok = c.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n"); !ok) {
    return std::unexpected(ok.error());
  }
  return c.ReadResponse();
}

// ---- TLS policy ----

TEST(TlsPolicyTest, VersionsSuitesAndGroups) {
  Running s(TlsConfig());
  struct Case {
    const char* name;
    int min, max;
    const char* ciphers;
    const char* groups;
    bool ok;
    const char* want_cipher;
  } cases[] = {
      {"tls1.1 refused", TLS1_1_VERSION, TLS1_1_VERSION, "", "", false, ""},
      {"tls1.2 without forward secrecy refused", TLS1_2_VERSION, TLS1_2_VERSION,
       "AES128-GCM-SHA256", "", false, ""},
      {"tls1.2 cbc refused", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", "", false, ""},
      {"tls1.2 ecdhe aead", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "", true,
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"tls1.2 server order", TLS1_2_VERSION, TLS1_2_VERSION, "", "", true,
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"secp384r1 only refused", 0, 0, "", "secp384r1", false, ""},
      {"p-256 accepted", 0, 0, "", "P-256", true, "TLS_AES_256_GCM_SHA384"},
      {"tls1.3", TLS1_3_VERSION, TLS1_3_VERSION, "", "", true, "TLS_AES_256_GCM_SHA384"},
  };
  for (const Case& c : cases) {
    TlsOptions o = Tls();
    o.min_version = c.min;
    o.max_version = c.max;
    o.ciphers = c.ciphers;
    o.groups = c.groups;
    auto client = Client::Dial(s.port(), o);
    ASSERT_EQ(client.has_value(), c.ok)
        << c.name << ": " << (client ? "" : client.error().message());
    if (!c.ok) continue;
    EXPECT_EQ((*client)->Cipher(), c.want_cipher) << c.name;
    auto r = Get(**client, "/hello?name=tls");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->body, "hello tls");
  }
}

TEST(TlsPolicyTest, ALPNChoosesTheClientsProtocol) {
  Running s(TlsConfig());
  for (const char* proto : {"http/1.1", "h2"}) {
    TlsOptions o = Tls();
    o.alpn = proto;
    auto c = Client::Dial(s.port(), o);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->ALPN(), proto);
  }
  TlsOptions none = Tls();
  none.alpn = "spdy/3";
  auto c = Client::Dial(s.port(), none);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->ALPN(), "");
}

TEST(TlsPolicyTest, NamedHandshakesReadTheFilesAgain) {
  std::string dir = testing::TempDir();
  auto pair = testing::MakeSelfSigned(dir, "", "first");
  ServerConfig config;
  config.tls = TLSConfig{pair.cert, pair.key};
  std::vector<std::string> logs;
  std::mutex logs_mu;
  config.error_log = [&](std::string_view line) {
    std::lock_guard lock(logs_mu);
    logs.emplace_back(line);
  };
  Running s(std::move(config));

  testing::MakeSelfSigned(dir, "", "second");  // replaced on disk
  auto named = Client::Dial(s.port(), Tls("localhost"));
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->PeerCertificateCommonName(), "second");
  auto unnamed = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(unnamed);
  EXPECT_EQ((*unnamed)->PeerCertificateCommonName(), "first");

  // A pair that no longer loads fails the named handshake only.
  std::filesystem::remove(pair.key);
  EXPECT_FALSE(Client::Dial(s.port(), Tls("localhost")));
  EXPECT_TRUE(Client::Dial(s.port(), Tls()));
  std::lock_guard lock(logs_mu);
  EXPECT_THAT(logs, ::testing::Contains(HasSubstr("no such file or directory")));
}

TEST(TlsPolicyTest, InvalidPairRefusedAtListen) {
  std::string dir = testing::TempDir();
  auto a = testing::MakeSelfSigned(dir, "a", "a");
  auto b = testing::MakeSelfSigned(dir, "b", "b");
  ServerConfig config;
  config.handler = Routes;
  config.tls = TLSConfig{a.cert, b.key};
  auto s = testing::ListenOnTestPort(config);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tls: private key does not match public key");
  config.tls = TLSConfig{dir + "/missing.pem", b.key};
  s = testing::ListenOnTestPort(config);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + dir + "/missing.pem: no such file or directory");
}

// ---- HTTP/1.1 semantics ----

TEST(Http11Test, FramingAndFields) {
  Running s(TlsConfig());
  auto c = Client::Dial(s.port(), Tls("localhost"));
  ASSERT_TRUE(c);
  Client& client = **c;

  auto r = Get(client, "/hello?name=a+b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "hello a b");
  EXPECT_EQ(r->Header("content-length"), "9");
  EXPECT_THAT(r->Header("date"), ::testing::EndsWith(" GMT"));
  EXPECT_EQ(r->Header("connection"), "");

  r = Get(client, "/stream");  // flushed: chunked
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("transfer-encoding"), "chunked");
  EXPECT_EQ(r->body, "part0part1part2");

  r = Get(client, "/empty");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->Header("content-length"), "");

  r = Get(client, "/info/a%2Fb", "X-Test: yes\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET localhost tls /info/a%2Fb yes");

  ASSERT_TRUE(client.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = client.ReadResponse(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("content-length"), "6");

  r = Get(client, "/nothing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 404 Not Found");

  // Pipelined: answered in order on the same connection.
  ASSERT_TRUE(
      client.Send("GET /hello?name=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?name=2 "
                  "HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = client.ReadResponse();
  auto second = client.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "hello 1");
  EXPECT_EQ(second->body, "hello 2");
}

TEST(Http11Test, BodiesChunkedAndExpectContinue) {
  Running s(ServerConfig{});
  auto c = Client::Dial(s.port());
  ASSERT_TRUE(c);
  Client& client = **c;
  ASSERT_TRUE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
      "world\r\n0\r\n\r\n"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world");

  ASSERT_TRUE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  char buf[64] = {};
  ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("ping"));
  r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ping");

  // A declared body over the handler's limit is refused without the
  // invitation; the body never comes, so the connection ends.
  auto big = Client::Dial(s.port());
  ASSERT_TRUE(big);
  ASSERT_TRUE(
      (*big)->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\nExpect: "
                   "100-continue\r\n\r\n"));
  auto refused = (*big)->ReadUntilClose();
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_THAT(*refused, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(*refused, HasSubstr("http: request body too large"));

  // A small body the handler ignores is read past; the connection stays.
  ASSERT_TRUE(client.Send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  r = client.ReadResponse();
  ASSERT_TRUE(r);
  r = Get(client, "/hello?name=again");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello again");
}

TEST(Http11Test, Http10ClosesUnlessKeepAlive) {
  Running s(ServerConfig{});
  auto c = Client::Dial(s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Send("GET /hello HTTP/1.0\r\n\r\n"));
  auto r = (*c)->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE((*c)->PeerClosed());
}

TEST(Http11Test, ContextCancelledWhenClientLeaves) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
  ServerConfig config;
  config.handler = [&](ResponseWriter&, Request& r) {
    started = true;
    cancelled = r.context().WaitFor(5s);
  };
  Running s(std::move(config));
  {
    auto c = Client::Dial(s.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    while (!started) std::this_thread::sleep_for(5ms);
  }  // the client goes away
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!cancelled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(cancelled);
}

// ---- Bad input ----

TEST(BadInputTest, EachClosesItsConnectionOnly) {
  ServerConfig config = TlsConfig();
  config.max_header_bytes = 4096;
  Running s(std::move(config));
  struct Case {
    const char* name;
    std::string send;
    std::string want;  // prefix of what comes back before the close
  } cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"oversize header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\n"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid URL escape \"%zz\"\r\n"},
      // Framing a proxy in front may read otherwise: the body must not
      // become a second request.
      {"transfer coding not ending in chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request: unsupported transfer encoding\r\n"},
      {"chunked then another coding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request: unsupported transfer encoding\r\n"},
      {"obsolete line folding", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Test: a\r\n\tfolded\r\n\r\n",
       "HTTP/1.1 400 Bad Request: obsolete line folding\r\n"},
  };
  for (const Case& c : cases) {
    auto client = Client::Dial(s.port(), Tls());
    ASSERT_TRUE(client) << c.name;
    ASSERT_TRUE((*client)->Send(c.send)) << c.name;
    auto got = (*client)->ReadUntilClose();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_THAT(*got, StartsWith(c.want)) << c.name;
    EXPECT_THAT(*got, HasSubstr("Connection: close")) << c.name;
    EXPECT_EQ(got->find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second answer";
  }

  // Not TLS at all on the TLS port.
  auto plain = Client::Dial(s.port());
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(*(*plain)->ReadUntilClose(),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  auto junk = Client::Dial(s.port());
  ASSERT_TRUE(junk);
  // A handshake record holding a client hello that is cut short.
  ASSERT_TRUE((*junk)->Send(std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x03", 10)));
  auto alert = (*junk)->ReadUntilClose();
  ASSERT_TRUE(alert) << alert.error().message();
  EXPECT_TRUE(alert->empty() || (*alert)[0] == '\x15');  // nothing, or a TLS alert

  // The server still serves.
  auto good = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(good);
  auto r = Get(**good, "/hello?name=ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello ok");
}

// ---- Connection caps ----

// Connections that open and say nothing, from `ip`, and what answers them.
class IdleFlood {
 public:
  explicit IdleFlood(int port) : port_(port) {}

  std::unique_ptr<Client> Idle(const std::string& ip) {
    auto c = Client::DialFrom(ip, port_);
    EXPECT_TRUE(c) << ip << ": " << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // Closed at once, before any handshake.
  bool Refused(const std::string& ip) {
    auto c = Idle(ip);
    return c != nullptr && Closed(*c);
  }
  bool Served(const std::string& ip) {
    auto c = Client::DialFrom(ip, port_, Tls());
    if (!c) return false;
    auto r = Get(**c, "/hello?name=" + ip);
    return r.has_value() && r->status == 200;
  }
  // Waits for the server to close `c`, which has sent nothing.
  static bool Closed(Client& c) {
    auto got = c.ReadUntilClose();
    return got.has_value() && got->empty();
  }
  // Neither closed nor answered so far: nothing to read yet.
  static bool Open(const Client& c) {
    char byte;
    return ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  int port_;
};

TEST(ConnectionCapTest, AnIdleFloodFromOneAddressLeavesOtherHostsServed) {
  ServerConfig config = TlsConfig();
  config.max_pending_conns_per_addr = 3;
  config.max_pending_conns = 5;
  config.handshake_timeout = 500ms;
  Running s(std::move(config));
  IdleFlood hosts(s.port());

  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 3; ++i) flood.push_back(hosts.Idle("127.0.0.1"));
  EXPECT_TRUE(hosts.Refused("127.0.0.1")) << "over the per-address cap";
  EXPECT_TRUE(hosts.Served("127.0.0.2")) << "another host during the flood";

  // The idle ones end at the handshake limit, and their places are free.
  for (auto& c : flood) EXPECT_TRUE(IdleFlood::Closed(*c));
  EXPECT_TRUE(hosts.Served("127.0.0.1"));
}

// Idle connections from many hosts, each under its address's cap, fill the
// total: a client that speaks is still served, and the oldest idle
// connection is closed to make room for it. The handshake limit is far
// away, so only the cap closes anything here.
TEST(ConnectionCapTest, AFullTotalShedsTheOldestIdleConnection) {
  ServerConfig config = TlsConfig();
  config.max_pending_conns_per_addr = 2;
  config.max_pending_conns = 4;
  config.handshake_timeout = std::chrono::hours(1);
  Running s(std::move(config));
  IdleFlood hosts(s.port());

  std::vector<std::unique_ptr<Client>> flood;
  for (const char* ip : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    flood.push_back(hosts.Idle(ip));
  }
  EXPECT_TRUE(hosts.Served("127.0.0.4")) << "a speaking client with the total full";
  EXPECT_TRUE(IdleFlood::Closed(*flood[0])) << "the oldest idle one gave way";
  for (size_t i = 1; i < flood.size(); ++i) EXPECT_TRUE(IdleFlood::Open(*flood[i])) << i;

  // The served client's place is free again for an idle newcomer; the next
  // one sheds the next oldest. An address at its own cap is still refused,
  // and sheds nobody.
  flood.push_back(hosts.Idle("127.0.0.5"));
  flood.push_back(hosts.Idle("127.0.0.5"));
  EXPECT_TRUE(IdleFlood::Closed(*flood[1]));
  EXPECT_TRUE(hosts.Refused("127.0.0.5")) << "over the per-address cap";
  for (size_t i = 2; i < flood.size(); ++i) EXPECT_TRUE(IdleFlood::Open(*flood[i])) << i;
  EXPECT_TRUE(hosts.Served("127.0.0.1"));
  EXPECT_TRUE(IdleFlood::Closed(*flood[2]));
}

// ---- Time-outs ----

TEST(TimeoutTest, ReadLimitCutsATricklingBody) {
  ServerConfig config;
  config.read_timeout = 400ms;
  config.write_timeout = 2s;
  Running s(std::move(config));
  auto c = Client::Dial(s.port());
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*c)->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  std::string got;
  for (int i = 0; i < 100; ++i) {
    if (!(*c)->Send("x")) break;
    std::this_thread::sleep_for(20ms);
    if (std::chrono::steady_clock::now() - start > 600ms) break;
  }
  auto rest = (*c)->ReadUntilClose();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 380ms);
  EXPECT_LT(took, 30s) << "the server's limit ended it, not the client's minute";
  ASSERT_TRUE(rest);
  // The handler saw its read fail and could still answer.
  EXPECT_THAT(*rest, HasSubstr("i/o timeout"));
  EXPECT_THAT(*rest, HasSubstr("Connection: close"));
}

TEST(TimeoutTest, HeaderIdleAndWriteLimits) {
  ServerConfig config = TlsConfig();
  config.read_timeout = 300ms;
  config.write_timeout = 300ms;
  config.idle_timeout = 300ms;
  Running s(std::move(config));

  // Closed by the server's limits, long before the client's own minute runs out.
  auto elapsed_until_closed = [](Client& c) {
    auto start = std::chrono::steady_clock::now();
    (void)c.ReadUntilClose();
    return std::chrono::steady_clock::now() - start;
  };
  // A header that never ends.
  auto c = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_LT(elapsed_until_closed(**c), 30s);

  // Kept alive, then left idle: counted from the request, which the idle
  // limit can only follow (from the answer's end the client, late on a
  // loaded machine, would measure less).
  c = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(c);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(Get(**c, "/hello"));
  (void)(*c)->ReadUntilClose();
  const auto idle = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(idle, 300ms);
  EXPECT_LT(idle, 30s);

  // An answer that is not written in time loses its connection.
  c = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Send("GET /sleep?ms=800 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = (*c)->ReadUntilClose();
  EXPECT_TRUE(!got || got->empty());
}

std::string Url(int port, std::string_view path) {
  return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// ---- Limits a handler moves ----

// Routes of long work for a server whose limits are a second: long enough
// that a loaded machine starts each handler inside them.
void LongRoutes(ResponseWriter& w, Request& r) {
  ResponseController rc(w);
  const auto pause = std::chrono::milliseconds(std::atoi(r.Query().Get("ms").c_str()));
  if (r.path == "/lifted") {  // works long before it answers
    EXPECT_TRUE(rc.SetReadDeadline({}));
    EXPECT_TRUE(rc.SetWriteDeadline({}));
    std::this_thread::sleep_for(pause);
    (void)w.Write(r.context().Done() ? "cancelled" : "done");
  } else if (r.path == "/upload") {  // takes a slow body
    (void)rc.SetReadDeadline({});
    (void)rc.SetWriteDeadline({});
    auto body = ReadBody(r, 1 << 20);
    (void)w.Write(body ? *body : body.error().message());
  } else if (r.path == "/form") {  // reads a form, renewing its read limit at each read
    (void)rc.SetWriteDeadline({});
    auto form =
        ReadMultipartForm(r, {.max_memory = 1 << 10, .max_body = 1 << 10, .max_parts = 4},
                          // Beyond the server's limit, so that a byte delayed on a loaded
                          // machine still arrives inside it; a stall of 6 s does not.
                          [&] { (void)rc.SetReadDeadline(std::chrono::steady_clock::now() + 3s); });
    (void)w.Write(form ? form->Value("a") : "failed: " + form.error().message());
  } else if (r.path == "/renewed") {  // streams slowly, renewing its limit per chunk
    for (int i = 0; i < 4; ++i) {
      (void)rc.SetWriteDeadline(std::chrono::steady_clock::now() + 3s);
      (void)w.Write("chunk");
      (void)w.Flush();
      std::this_thread::sleep_for(pause);
    }
  } else if (r.path == "/stalled") {  // lifts its limit, then stalls once the answer began
    (void)rc.SetWriteDeadline({});
    (void)w.Write("begun");
    (void)w.Flush();
    std::this_thread::sleep_for(pause);
    (void)w.Write("-end");
  } else {
    Routes(w, r);
  }
}

ServerConfig ShortLimits() {
  ServerConfig config = TlsConfig();
  config.read_timeout = 1s;
  config.write_timeout = 1s;
  config.handler = LongRoutes;
  return config;
}

TEST(DeadlineControlTest, LiftedLimitsLetLongWorkAnswerWhole) {
  Running s(ShortLimits());
  auto c = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(c);
  auto r = Get(**c, "/lifted?ms=2500");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "done");
  // The next request on the connection has the server's limits again.
  auto cut = Get(**c, "/sleep?ms=2500");
  EXPECT_FALSE(cut);

  auto h2 = testing::Run({"curl", "-sk", "--http2", Url(s.port(), "/lifted?ms=2500")});
  EXPECT_EQ(h2.status, 0);
  EXPECT_EQ(h2.out, "done");
  auto h2_cut = testing::Run({"curl", "-sk", "--http2", Url(s.port(), "/sleep?ms=2500")});
  EXPECT_NE(h2_cut.status, 0);
}

TEST(DeadlineControlTest, ATransferRenewsItsLimitAndALiftedOneRestartsWithTheAnswer) {
  Running s(ShortLimits());
  // Each on a connection of its own: a handler that outlives the read limit
  // without lifting it has its connection closed after the answer.
  auto c = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(c);
  // Four chunks 500 ms apart outlast the 1 s limit, each well inside the
  // three seconds its renewal gave, even on a loaded two-core machine.
  auto renewed = Get(**c, "/renewed?ms=500");
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(renewed->body, "chunkchunkchunkchunk");

  // A body that trickles in for longer than the read limit.
  c = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE((*c)->Send("x"));
  }
  auto uploaded = (*c)->ReadResponse();
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_EQ(uploaded->body, "xxxxxxxx");

  c = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(c);
  auto stalled = Get(**c, "/stalled?ms=2500");
  EXPECT_TRUE(!stalled || stalled->body.find("-end") == std::string::npos);

  // Over HTTP/2 as well, with the same margin: curl on a loaded machine
  // once read a chunk 200 ms late.
  auto h2 = testing::Run({"curl", "-sk", "--http2", Url(s.port(), "/renewed?ms=500")});
  EXPECT_EQ(h2.status, 0);
  EXPECT_EQ(h2.out, "chunkchunkchunkchunk");
  auto h2_stalled = testing::Run({"curl", "-sk", "--http2", Url(s.port(), "/stalled?ms=2500")});
  EXPECT_NE(h2_stalled.status, 0);
  EXPECT_EQ(h2_stalled.out, "begun");
}

TEST(DeadlineControlTest, AFormRenewingItsReadLimitArrivesWholeUntilItStalls) {
  Running s(ShortLimits());
  const std::string value(20, 'v');
  const std::string start = "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n";
  const std::string end = "\r\n--B--\r\n";
  const std::string head =
      "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Content-Length: " +
      std::to_string(start.size() + value.size() + end.size()) + "\r\n\r\n" + start;
  // Twenty bytes 100 ms apart: two seconds, past the server's limit, each
  // byte well inside the limit the read before it renewed.
  auto c = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Send(head));
  for (char v : value) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE((*c)->Send(std::string(1, v)));
  }
  ASSERT_TRUE((*c)->Send(end));
  auto whole = (*c)->ReadResponse();
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body, value);

  // 6 s without a byte end it.
  c = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Send(head + "vv"));
  std::this_thread::sleep_for(6s);
  (void)(*c)->Send(value.substr(2) + end);
  auto stalled = (*c)->ReadResponse();
  EXPECT_TRUE(!stalled || stalled->body.starts_with("failed: ")) << stalled->body;
}

TEST(DeadlineControlTest, AWriterOfNoServerCannotMoveThem) {
  ResponseRecorder rec;
  ResponseController rc(rec);
  auto moved = rc.SetWriteDeadline({});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "feature not supported");
}

// ---- Load, shutdown and leaks ----

TEST(LoadTest, ManyKeepAliveClientsLeaveNothingBehind) {
  const int fds_before = testing::CountOpenFds();
  const int threads_before = testing::CountThreads();
  {
    ServerConfig config = TlsConfig();
    Running s(std::move(config));
    constexpr int kClients = 40;
    constexpr int kRequests = 25;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        auto c = Client::Dial(s.port(), Tls("localhost"));
        if (!c) return;
        for (int j = 0; j < kRequests; ++j) {
          std::string name = std::to_string(i) + "-" + std::to_string(j);
          auto r = Get(**c, "/hello?name=" + name);
          if (r && r->body == "hello " + name) ++ok;
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), kClients * kRequests);
  }
  // Worker threads end on their own once the server is gone.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (testing::CountThreads() > threads_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::CountOpenFds(), fds_before);
  EXPECT_LE(testing::CountThreads(), threads_before);
}

// Handlers run on the I/O thread that read their request; one that blocks
// hands its thread's other connections to a standby.
TEST(LoadTest, ABlockedHandlerLeavesTheOtherConnectionsOfItsThreadServed) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> blocking{false};
  ServerConfig config = TlsConfig();
  config.io_threads = 1;
  config.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path != "/block") return Routes(w, r);
    blocking = true;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return released; });
    (void)w.Write(released ? "released" : "never released");
  };
  Running s(std::move(config));
  auto blocked = Client::Dial(s.port(), Tls("localhost"));
  auto other = Client::Dial(s.port(), Tls("localhost"));
  ASSERT_TRUE(blocked && other);
  ASSERT_TRUE((*blocked)->Send("GET /block HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  WaitFor(blocking);
  for (int i = 0; i < 3; ++i) {
    auto r = Get(**other, "/hello?name=" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "hello " + std::to_string(i));
  }
  // A client that connects now is served too, and the blocked one after all.
  auto late = Client::Dial(s.port(), Tls("localhost"));
  ASSERT_TRUE(late);
  auto r = Get(**late, "/hello?name=late");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello late");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  auto answer = (*blocked)->ReadResponse();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "released");
  auto again = Get(**blocked, "/hello?name=again");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "hello again");
}

TEST(ShutdownTest, InFlightRequestFinishesAndIdleOnesClose) {
  std::atomic<bool> started{false};
  Running s(Signalling(TlsConfig(), started));
  auto idle = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(Get(**idle, "/hello"));
  started = false;

  auto busy = Client::Dial(s.port(), Tls());
  ASSERT_TRUE(busy);
  ASSERT_TRUE((*busy)->Send("GET /sleep?ms=700 HTTP/1.1\r\nHost: x\r\n\r\n"));
  WaitFor(started);

  auto start = std::chrono::steady_clock::now();
  core::Status shut;
  std::thread stopper(
      [&] { shut = s.server().Shutdown(core::Context::Background().WithTimeout(5s)); });
  auto r = (*busy)->ReadResponse();
  stopper.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "slept");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(shut) << shut.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE((*idle)->PeerClosed());
  EXPECT_FALSE(Client::Dial(s.port()));  // no longer accepting
}

TEST(ShutdownTest, DeadlinePassesWithRequestStillRunning) {
  std::atomic<bool> started{false};
  Running s(Signalling(ServerConfig{}, started));
  auto busy = Client::Dial(s.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE((*busy)->Send("GET /sleep?ms=1500 HTTP/1.1\r\nHost: x\r\n\r\n"));
  WaitFor(started);
  auto shut = s.server().Shutdown(core::Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().message(), "context deadline exceeded");
}

// The test server, built beside this test binary, as a process of its own.
struct TestServer {
  std::unique_ptr<testing::Child> process;
  int port = 0;
};

TestServer StartTestServer() {
  const std::string binary =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "yol_http_testserver")
          .string();
  auto child = testing::Child::Start({binary, "--addr",
                                      "127.0.0.1:" + std::to_string(peers::FreeLoopbackPort()),
                                      "--cert", SharedPair().cert, "--key", SharedPair().key});
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return {};
  }
  TestServer server{std::move(*child)};
  const std::string listening = server.process->ReadLine().value_or("");
  EXPECT_THAT(listening, StartsWith("listening 127.0.0.1:"));
  server.port = std::atoi(listening.c_str() + listening.rfind(':') + 1);
  return server;
}

TEST(ShutdownTest, SignalledTestServerFinishesItsRequestAndExitsZero) {
  TestServer server = StartTestServer();
  ASSERT_NE(server.port, 0);
  auto c = Client::Dial(server.port, Tls());
  ASSERT_TRUE(c);
  ASSERT_TRUE(Get(**c, "/json"));  // the connection is being served
  ASSERT_TRUE((*c)->Send("GET /stream?chunks=2&ms=1500 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The first chunk proves the handler runs; the signal comes while it waits
  // to send the second.
  for (;;) {
    auto line = (*c)->ReadLine();
    ASSERT_TRUE(line) << line.error().message();
    if (*line == "chunk 0") break;
  }
  server.process->Signal(SIGTERM);
  auto rest = (*c)->ReadUntilClose();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_THAT(*rest, HasSubstr("chunk 1\n")) << "not cancelled by the shutdown";
  EXPECT_THAT(*rest, EndsWith("0\r\n\r\n")) << "the answer is whole";
  EXPECT_EQ(server.process->Wait(), 0);
  EXPECT_EQ(server.process->ReadLine(), "shutdown ok");
}

// ---- HTTP/2 ----

TEST(Http2Test, NegotiatedByALPNWithHttp11Fallback) {
  Running s(TlsConfig());
  auto version = [&](const char* flag) {
    return testing::Run({"curl", "-sk", flag, "-o", "/dev/null", "-w", "%{http_version}",
                         Url(s.port(), "/hello")})
        .out;
  };
  EXPECT_EQ(version("--http2"), "2");
  EXPECT_EQ(version("--http1.1"), "1.1");

  auto info = testing::Run({"curl", "-sk", "--http2", "-H", "X-Test: yes", "--cookie", "a=1; b=2",
                            Url(s.port(), "/info/x%2Fy?q=1")});
  EXPECT_EQ(info.out, "GET 127.0.0.1:" + std::to_string(s.port()) + " tls /info/x%2Fy yes");

  auto head = testing::Run({"curl", "-sk", "--http2", "-I", Url(s.port(), "/hello")});
  EXPECT_THAT(head.out, StartsWith("HTTP/2 200"));
  EXPECT_THAT(head.out, HasSubstr("content-length: 6"));
}

// Streams read in one go behind a handler that keeps its thread are served
// meanwhile by the thread that takes the loop over.
TEST(Http2Test, StreamsWaitingBehindABlockedHandlerAreServedMeanwhile) {
  constexpr int kQuick = 6;
  std::mutex mu;
  std::condition_variable cv;
  int served = 0;
  ServerConfig config = TlsConfig();
  config.io_threads = 1;
  config.handler = [&](ResponseWriter& w, Request& r) {
    std::unique_lock lock(mu);
    if (r.path != "/block") {
      ++served;
      cv.notify_all();
      lock.unlock();
      return Routes(w, r);
    }
    const bool all = cv.wait_for(lock, 20s, [&] { return served == kQuick; });
    (void)w.Write(all ? "others served first" : "others stuck behind");
  };
  Running s(std::move(config));
  std::vector<std::string> args = {"nghttp", Url(s.port(), "/block")};
  for (int i = 0; i < kQuick; ++i)
    args.push_back(Url(s.port(), "/hello?name=" + std::to_string(i)));
  auto got = testing::Run(args);
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_THAT(got.out, HasSubstr("others served first"));
  for (int i = 0; i < kQuick; ++i) EXPECT_THAT(got.out, HasSubstr("hello " + std::to_string(i)));
}

TEST(Http2Test, AStreamGivenNoWindowIsResetAtTheWriteLimit) {
  ServerConfig config = TlsConfig();
  config.write_timeout = 400ms;
  Running s(std::move(config));
  // SETTINGS_INITIAL_WINDOW_SIZE 0: the answer's head goes out, its body
  // never may.
  auto starved = testing::Run({"nghttp", "-nv", "-w", "0", "-t", "20", Url(s.port(), "/hello")});
  EXPECT_THAT(starved.out, ContainsRegex("recv RST_STREAM frame <length=4, flags=0x00, "
                                         "stream_id=[0-9]+>\\s+\\(error_code=CANCEL"));
  EXPECT_THAT(starved.out, Not(HasSubstr("recv DATA frame")));
  auto fed = testing::Run({"nghttp", "-nv", Url(s.port(), "/hello")});
  EXPECT_EQ(fed.status, 0) << fed.out;
  EXPECT_THAT(fed.out, HasSubstr("recv DATA frame <length=6, flags=0x01"));
}

TEST(Http2Test, SettingsOfferNoExtendedConnectAndHeadEndsWithItsHeaders) {
  Running s(TlsConfig());
  auto get = testing::Run({"nghttp", "-nv", Url(s.port(), "/hello")});
  ASSERT_EQ(get.status, 0) << get.out;
  // The server's SETTINGS are there, without extended CONNECT: browsers
  // open their WebSockets over HTTP/1.1.
  EXPECT_THAT(get.out, HasSubstr("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):250]"));
  EXPECT_THAT(get.out, Not(HasSubstr("ENABLE_CONNECT_PROTOCOL")));
  EXPECT_THAT(get.out, Not(HasSubstr("(0x08)")));
  EXPECT_THAT(get.out, HasSubstr("recv DATA frame <length=6, flags=0x01"));

  auto head = testing::Run({"nghttp", "-nv", "-H", ":method: HEAD", Url(s.port(), "/hello")});
  ASSERT_EQ(head.status, 0) << head.out;
  EXPECT_THAT(head.out, HasSubstr("content-length: 6"));
  // The HEADERS frame ends the stream (END_STREAM | END_HEADERS): no DATA.
  EXPECT_THAT(head.out, ContainsRegex("recv HEADERS frame <length=[0-9]+, flags=0x05,"));
  EXPECT_THAT(head.out, Not(HasSubstr("recv DATA frame")));
}

TEST(Http2Test, LargeBodiesBothWaysStayIntact) {
  Running s(TlsConfig());
  std::string dir = testing::TempDir();
  std::string big(10 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  {
    FILE* f = std::fopen((dir + "/big").c_str(), "w");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  auto echoed = testing::Run({"curl", "-sk", "--http2", "--data-binary", "@" + dir + "/big", "-H",
                              "Content-Type: application/octet-stream", Url(s.port(), "/echo")});
  EXPECT_EQ(echoed.status, 0);
  EXPECT_EQ(echoed.out.size(), big.size());
  EXPECT_TRUE(echoed.out == big);
}

TEST(Http2Test, AnUnreadBodyIsDroppedOrStoppedAfterTheAnswer) {
  Running s(TlsConfig());
  const std::string dir = testing::TempDir();
  struct Case {
    size_t body_size;
    bool reset;  // told to stop, without error, once the answer is out
  };
  for (const Case c : {Case{100, false}, Case{3 << 20, false}, Case{72 << 20, true}}) {
    SCOPED_TRACE(c.body_size);
    const std::string path = dir + "/body";
    {
      FILE* f = std::fopen(path.c_str(), "w");
      const std::string body(c.body_size, 'b');
      std::fwrite(body.data(), 1, body.size(), f);
      std::fclose(f);
    }
    // The handler answers without reading the body.
    auto ran = testing::Run({"nghttp", "-nv", "-d", path, Url(s.port(), "/hello")});
    EXPECT_EQ(ran.status, 0) << ran.out;
    const size_t answer = ran.out.find("recv DATA frame <length=6, flags=0x01");
    ASSERT_NE(answer, std::string::npos) << ran.out;
    const size_t reset = ran.out.find("recv RST_STREAM frame");
    if (c.reset) {
      ASSERT_NE(reset, std::string::npos) << ran.out;
      EXPECT_GT(reset, answer);
      EXPECT_THAT(ran.out.substr(reset), HasSubstr("error_code=NO_ERROR(0x00)"));
    } else {
      EXPECT_EQ(reset, std::string::npos) << ran.out;
    }
  }
}

// A body half a megabyte over a route's limit gets the route's refusal
// over HTTP/2 as over HTTP/1.1, whichever way the handler read it, and the
// client's upload ends without an error; the connection serves on.
TEST(Http2Test, ABodyOverARoutesLimitIsAnsweredAsOverHttp11) {
  Running s(TlsConfig());
  const std::string dir = testing::TempDir();
  const std::string file = dir + "/over";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    const std::string body((3 << 20) / 2, '{');
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    std::vector<std::string> send;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/limit/json", {"--data-binary", "@" + file}, 400, "SQL required (maximum 1 MB)"},
      {"/limit/form", {"-F", "file=@" + file}, 400, "upload a SQL or gzip dump, maximum 128 MB"},
      {"/limit/raw", {"-T", file}, 413, "file too large"},
  };
  for (const Case& c : cases) {
    for (const std::string protocol : {"--http1.1", "--http2"}) {
      SCOPED_TRACE(c.path + " " + protocol);
      std::vector<std::string> argv = {
          "curl", "-sSk", protocol, "-H", "Expect:", "-w", "|%{http_code}|%{http_version}\n"};
      argv.insert(argv.end(), c.send.begin(), c.send.end());
      // A second request after it shows whether the connection still serves.
      argv.insert(argv.end(), {Url(s.port(), c.path), "--next", "-sSk", protocol, "-w",
                               "|%{http_code}|%{num_connects}\n", Url(s.port(), "/hello")});
      auto ran = testing::Run(argv);
      EXPECT_EQ(ran.status, 0) << ran.out;
      const std::string version = protocol == "--http2" ? "2" : "1.1";
      EXPECT_EQ(ran.out, R"({"success":false,"error":")" + c.text + "\"}\n|" +
                             std::to_string(c.status) + "|" + version + "\nhello |200|" +
                             (protocol == "--http2" ? "0" : "1") + "\n");
    }
  }
}

TEST(Http2Test, ManyMultiplexedStreamsWithoutErrors) {
  Running s(TlsConfig());
  auto ran = testing::Run({"h2load", "-n", "3000", "-c", "8", "-m", "10", Url(s.port(), "/hello")});
  EXPECT_EQ(ran.status, 0);
  EXPECT_THAT(ran.out, HasSubstr("3000 succeeded, 0 failed, 0 errored"));
}

TEST(Http2Test, ShutdownLetsAStreamFinish) {
  std::atomic<bool> started{false};
  Running s(Signalling(TlsConfig(), started));
  core::Status shut;
  std::thread stopper([&] {
    WaitFor(started);
    shut = s.server().Shutdown(core::Context::Background().WithTimeout(5s));
  });
  auto ran = testing::Run({"curl", "-sk", "--http2", Url(s.port(), "/sleep?ms=900")});
  stopper.join();
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "slept");
  EXPECT_TRUE(shut) << shut.error().message();
}

TEST(Http2Test, SignalledTestServerSendsGoAwayAndFinishesTheDownload) {
  TestServer server = StartTestServer();
  ASSERT_NE(server.port, 0);
  constexpr int kChunks = 20;
  auto download = testing::Child::Start(
      {"nghttp", "-nv", Url(server.port, "/stream?chunks=" + std::to_string(kChunks) + "&ms=40")});
  ASSERT_TRUE(download) << download.error().message();
  std::string frames;
  while (auto line = (*download)->ReadLine()) {
    frames += *line + "\n";
    if (line->find("recv DATA frame") != std::string::npos) break;
  }
  server.process->Signal(SIGTERM);  // the download has begun
  frames += (*download)->ReadAll();
  EXPECT_EQ((*download)->Wait(), 0) << frames;

  const size_t goaway = frames.find("recv GOAWAY frame");
  ASSERT_NE(goaway, std::string::npos) << frames;
  EXPECT_THAT(frames.substr(goaway), HasSubstr("error_code=NO_ERROR(0x00)"));
  // The stream goes on after the GOAWAY and ends with every byte.
  const size_t last = frames.rfind("recv DATA frame");
  EXPECT_GT(last, goaway) << frames;
  EXPECT_THAT(frames.substr(last, frames.find('\n', last) - last), HasSubstr("flags=0x01"));
  size_t want = 0;
  for (int i = 0; i < kChunks; ++i) want += ("chunk " + std::to_string(i) + "\n").size();
  size_t got = 0;
  static constexpr std::string_view kData = "recv DATA frame <length=";
  for (size_t at = frames.find(kData); at != std::string::npos; at = frames.find(kData, at + 1)) {
    got += std::strtoul(frames.c_str() + at + kData.size(), nullptr, 10);
  }
  EXPECT_EQ(got, want);
  // Shut down within its deadline, and cleanly.
  EXPECT_EQ(server.process->Wait(), 0);
  EXPECT_EQ(server.process->ReadLine(), "shutdown ok");
}

// ---- Hijack ----

TEST(HijackTest, TakesTheStreamAndIsNotWaitedFor) {
  std::atomic<bool> done{false};
  HijackedPtr kept;
  std::mutex kept_mu;
  ServerConfig config;
  config.handler = [&](ResponseWriter& w, Request&) {
    auto h = w.Hijack();
    if (!h) {
      Error(w, h.error().message(), 500);
      return;
    }
    auto& sock = std::get<Hijacked::PlainStream>((*h)->stream);
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(reply), ec);
    // Bytes the client sent right after the request are handed over too.
    std::string rest(static_cast<const char*>((*h)->buffered.data().data()), (*h)->buffered.size());
    char more[16];
    size_t need = 4 - rest.size();
    if (need > 0) {
      size_t n = boost::asio::read(sock, boost::asio::buffer(more, need), ec);
      rest.append(more, n);
    }
    boost::asio::write(sock, boost::asio::buffer("got " + rest), ec);
    EXPECT_EQ((*h)->request.target(), "/ws");
    std::lock_guard lock(kept_mu);
    kept = std::move(*h);
    done = true;
  };
  Running s(std::move(config));
  auto c = Client::Dial(s.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: test\r\n\r\nab"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*c)->Send("cd"));
  char buf[128] = {};
  std::string got;
  while (got.find("got ") == std::string::npos || got.size() < got.find("got ") + 8) {
    ssize_t n = ::recv((*c)->fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\n\r\ngot abcd");
  while (!done) std::this_thread::sleep_for(5ms);
  // Shutdown does not wait for the hijacked connection.
  auto shut = s.server().Shutdown(core::Context::Background().WithTimeout(2s));
  EXPECT_TRUE(shut);
  std::lock_guard lock(kept_mu);
  kept.reset();
}

}  // namespace
}  // namespace yolvanex::http
