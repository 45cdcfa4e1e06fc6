/*
 * Drives a server from outside for tests: opens a blocking loopback socket, wraps it in TLS when
 * asked, sends bytes as given and parses the answers. Reads on a Client go through ReadSome, which
 * hands out bytes that PeerClosed put back before it touches the connection; ReadLine and
 * ReadExactly build on it, and ReadResponse on those. Beside the client stand helpers that write
 * certificates, spawn programs with their output on a pipe, make temporary directories and count
 * descriptors and threads.
 */
#include "http/test_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace yolvanex::http::testing {
namespace {

std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which bytes above 127 become
  // where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether OpenSSL asks for the call again; on a blocking socket, only after
// an interruption or the socket's time limit, which errno tells apart.
bool WantsRetry(int ssl_error) {
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE;
}

}  // namespace

// Also runs for a half-built client when DialFrom returns early, hence the checks. SSL_set_fd
// leaves the descriptor with us, so it is closed here, after the TLS objects are gone.
Client::~Client() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::unique_ptr<Client>> Client::Dial(int port, TlsOptions tls,
                                                   std::chrono::milliseconds io_timeout) {
  return DialFrom("", port, std::move(tls), io_timeout);
}

core::Result<std::unique_ptr<Client>> Client::DialFrom(const std::string& local_ip, int port,
                                                       TlsOptions tls,
                                                       std::chrono::milliseconds io_timeout) {
  // Owned from the first step, so an early return below releases whatever has been opened so far.
  auto c = std::unique_ptr<Client>(new Client());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return std::unexpected(core::SysError("socket", errno));
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
  tv.tv_sec = io_timeout.count() / 1000;
  tv.tv_usec = (io_timeout.count() % 1000) * 1000;
  setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  // Without this, Nagle's algorithm could hold back a small write until an earlier one is
  // acknowledged, blurring tests that send a request in pieces.
  setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The port stays 0 in the bind, so the kernel picks a free one on the given address.
  if (!local_ip.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr) != 1) {
      return core::Fail("dial from {}: not an IPv4 address", local_ip);
    }
    if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return std::unexpected(core::SysError("bind", errno));
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(core::SysError("connect", errno));
  }
  // A plain connection ends here with ssl_ null, which is what Send and ReadSome test to choose
  // their path.
  if (!tls.enabled) return c;
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  // A certificate from MakeSelfSigned has no authority behind it, so a chain check would end the
  // handshake.
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
  if (tls.min_version) SSL_CTX_set_min_proto_version(c->ctx_, tls.min_version);
  if (tls.max_version) SSL_CTX_set_max_proto_version(c->ctx_, tls.max_version);
  // Old protocol versions need the lowest security level to be offered at all.
  SSL_CTX_set_security_level(c->ctx_, 0);
  // Governs TLS 1.2 and below; OpenSSL configures TLS 1.3 suites separately.
  if (!tls.ciphers.empty()) SSL_CTX_set_cipher_list(c->ctx_, tls.ciphers.c_str());
  if (!tls.groups.empty()) SSL_CTX_set1_groups_list(c->ctx_, tls.groups.c_str());
  if (!tls.alpn.empty()) {
    // ALPN wants a length byte before the name: "h2" becomes the three bytes 2, 'h', '2'. OpenSSL
    // copies the list, so the local string may go.
    std::string wire(1, static_cast<char>(tls.alpn.size()));
    wire += tls.alpn;
    SSL_CTX_set_alpn_protos(c->ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  c->ssl_ = SSL_new(c->ctx_);
  SSL_set_fd(c->ssl_, c->fd_);
  if (!tls.server_name.empty()) SSL_set_tlsext_host_name(c->ssl_, tls.server_name.c_str());
  if (SSL_connect(c->ssl_) != 1) {
    char buf[256];
    // Takes the oldest queued error for the message; the rest is dropped so it can't colour a
    // later SSL_get_error on this thread.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return core::Fail("tls handshake: {}", buf);
  }
  return c;
}

// Loops until the whole text is accepted, as one write may take just a part. Empty data sends
// nothing and succeeds.
core::Status Client::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      // Saved first, since the OpenSSL calls below may change errno.
      const int error = errno;
      // A signal for the test process (a child's end, say) is no failure of
      // the connection.
      const bool retry =
          ssl_ != nullptr ? WantsRetry(SSL_get_error(ssl_, static_cast<int>(n))) : n < 0;
      ERR_clear_error();
      // The retry passes the same pointer and length, as SSL_write requires. An expired time limit
      // shows as EAGAIN and is returned as an error.
      if (retry && error == EINTR) continue;
      return std::unexpected(core::SysError("send", error));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

// Returns at least one byte for a nonzero n, or 0 at the peer's end. It may return fewer than
// asked, so callers that need more must loop.
core::Result<size_t> Client::ReadSome(char* buf, size_t n) {
  if (!pending_.empty()) {
    size_t k = std::min(n, pending_.size());
    std::copy_n(pending_.data(), k, buf);
    pending_.erase(0, k);
    return k;
  }
  if (ssl_ != nullptr) {
    int r, err;
    do {
      r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r > 0) return static_cast<size_t>(r);
      err = SSL_get_error(ssl_, r);
      ERR_clear_error();
      // The socket blocks with a time limit, which ends a read with EAGAIN;
      // only a signal's interruption is read again.
    } while (WantsRetry(err) && errno == EINTR);
    // A TLS close alert and a bare end of the transport (errno 0) both count as a normal end.
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_SYSCALL && errno == 0) return size_t{0};
    return core::Fail("tls read: error {} errno {}", err, errno);
  }
  ssize_t r;
  do {
    r = ::recv(fd_, buf, n, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(core::SysError("recv", errno));
  return static_cast<size_t>(r);
}

// Reads byte by byte so that nothing past the newline is consumed; the body after a head stays for
// ReadExactly. An end before the newline is an error, even when part of a line came.
core::Result<std::string> Client::ReadLine() {
  std::string line;
  char c;
  for (;;) {
    auto n = ReadSome(&c, 1);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return core::Fail("unexpected EOF after {:?}", line);
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

core::Result<std::string> Client::ReadExactly(size_t n) {
  // Sized up front so ReadSome can write straight into it at offset `got`. With n of 0 the loop is
  // skipped and nothing is read.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = ReadSome(out.data() + got, n - got);
    if (!k) return std::unexpected(k.error());
    if (*k == 0) return core::Fail("unexpected EOF after {} of {} bytes", got, n);
    got += *k;
  }
  return out;
}

// Reads heads until a final one, then picks the body's framing: none, chunked, Content-Length, or
// the end of the connection. The first three leave the connection at the start of the next answer.
core::Result<Response> Client::ReadResponse(bool head_request) {
  Response r;
  for (;;) {
    auto line = ReadLine();
    if (!line) return std::unexpected(line.error());
    r.status_line = *line;
    // "HTTP/1.1 200" is 12 characters, with the code at offset 9; atoi stops at the space after
    // it.
    if (r.status_line.size() < 12) return core::Fail("bad status line {:?}", r.status_line);
    r.status = std::atoi(r.status_line.c_str() + 9);
    // Drops the fields of an interim answer such as 100, so they don't mix with the final one's.
    r.headers.clear();
    for (;;) {
      auto h = ReadLine();
      if (!h) return std::unexpected(h.error());
      if (h->empty()) break;
      size_t colon = h->find(':');
      std::string value = h->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A multimap keeps repeated fields such as Set-Cookie; names are lowered because Header
      // looks up lower-case ones.
      r.headers.emplace(Lower(h->substr(0, colon)), value);
    }
    if (r.status >= 200 || r.status == 101) break;  // skip interim answers
  }
  // These answers have no body even when their head announces a length; waiting for one would
  // block until the time limit.
  if (head_request || r.status == 204 || r.status == 304) return r;
  // Checked before Content-Length, because chunked framing wins when both are present.
  if (Lower(r.Header("transfer-encoding")) == "chunked") {
    for (;;) {
      auto size_line = ReadLine();
      if (!size_line) return std::unexpected(size_line.error());
      // Sizes are hexadecimal, and strtoul stops at an extension: "1a;x=y" gives 26.
      size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
      if (size == 0) {
        // Consumes the empty line that closes a chunked body without trailers.
        auto end = ReadLine();
        if (!end) return std::unexpected(end.error());
        break;
      }
      auto data = ReadExactly(size);
      if (!data) return std::unexpected(data.error());
      r.body += *data;
      // The line end after the chunk's data is not counted in its size.
      auto crlf = ReadLine();
      if (!crlf) return std::unexpected(crlf.error());
    }
  } else if (auto cl = r.Header("content-length"); !cl.empty()) {
    auto data = ReadExactly(std::strtoul(cl.c_str(), nullptr, 10));
    if (!data) return std::unexpected(data.error());
    r.body = std::move(*data);
  } else {
    // With no length given, the body runs to the close, so no further answer can follow.
    auto rest = ReadUntilClose();
    if (!rest) return std::unexpected(rest.error());
    r.body = std::move(*rest);
  }
  return r;
}

core::Result<std::string> Client::ReadUntilClose() {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ReadSome(buf, sizeof buf);
    if (!n) {
      // A server that closes with unread input may reset the connection; that counts as the end
      // and keeps what came. Other errors, an expired time limit included, discard it.
      if (n.error().sys_errno() == ECONNRESET) return out;
      return std::unexpected(n.error());
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Finds out by reading one byte, so it blocks while the peer is open and silent; when the time
// limit ends that wait, the failed read also yields true.
bool Client::PeerClosed() {
  char c;
  auto n = ReadSome(&c, 1);
  // Put back at the front, where ReadSome takes from: with "c" left after reading 'b', pending_
  // becomes "bc" again.
  if (n && *n == 1) pending_.insert(pending_.begin(), c);
  return !n || *n == 0;
}

std::string Client::Protocol() const { return ssl_ ? SSL_get_version(ssl_) : ""; }
std::string Client::Cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }
std::string Client::ALPN() const {
  if (!ssl_) return "";
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  // The name points into OpenSSL's memory without a terminator, so it is copied by length.
  return std::string(reinterpret_cast<const char*>(p), len);
}
std::string Client::PeerCertificateCommonName() const {
  if (!ssl_) return "";
  // This call returns a reference of our own, hence the X509_free. The zeroed buffer yields an
  // empty text when the certificate has no common name.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return "";
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  X509_free(cert);
  return buf;
}

KeyFiles MakeSelfSigned(const std::string& dir, const std::string& prefix,
                        const std::string& common_name) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  // The field counts from zero, so 2 means version 3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day ahead, which leaves room for clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The name is copied, so this must follow the added entry. Subject equal to issuer makes it
  // self-issued.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Adds a copy, so the original is still ours to free.
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // Signed last, because the signature covers the fields set above.
  X509_sign(x, key, EVP_sha256());
  // `prefix` joins the name without a separator: "a-" gives "a-cert.pem".
  KeyFiles out{dir + "/" + prefix + "cert.pem", dir + "/" + prefix + "key.pem"};
  // Written beside and renamed, so a server reading the files never sees half of them.
  std::string cert_tmp = out.cert + ".tmp", key_tmp = out.key + ".tmp";
  FILE* f = std::fopen(cert_tmp.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_tmp.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // Both files are closed, and so flushed, before either takes its final name; existing files are
  // replaced in place.
  std::rename(cert_tmp.c_str(), out.cert.c_str());
  std::rename(key_tmp.c_str(), out.key.c_str());
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Drains the output before waiting: a child that fills the pipe would block and never exit if we
// waited first.
Ran Run(const std::vector<std::string>& argv) {
  int out[2];
  // Close-on-exec keeps the pipe's own ends out of the child; the copy made on descriptor 1 stays
  // open across exec.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error code instead of setting errno, and searches PATH for a name without a slash.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, the read loop would never see the end of the output.
  close(out[1]);
  Ran ran;
  if (rc != 0) {
    close(out[0]);
    return ran;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) ran.out.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

core::Result<Response> Curl(const std::vector<std::string>& args, const std::string& url) {
  // The "i" makes curl print the head before the body, which the parsing below relies on.
  std::vector<std::string> argv = {"curl", "-sSki"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  Ran ran = Run(argv);
  // A 404 still exits 0 unless `args` asks otherwise, so error answers are parsed too.
  if (ran.status != 0) {
    return core::Fail(core::Errorf("curl {}: exit status {}", url, ran.status));
  }
  std::string_view rest = ran.out;
  for (;;) {
    const size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) return core::Fail(core::Errorf("curl {}: no head", url));
    std::string_view head = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    Response r;
    const size_t line_end = head.find("\r\n");
    r.status_line = std::string(head.substr(0, line_end));
    // Searched for, as the version's length varies: "HTTP/2 200" has its code two places earlier
    // than "HTTP/1.1 200".
    const size_t space = r.status_line.find(' ');
    if (space != std::string::npos) r.status = std::atoi(r.status_line.c_str() + space + 1);
    if (r.status >= 100 && r.status < 200) continue;
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty()) {
      // The last field has no line end, since the split at the blank line cut it off; min then
      // takes the rest.
      const size_t eol = std::min(head.find("\r\n"), head.size());
      std::string_view field = head.substr(0, eol);
      head.remove_prefix(std::min(eol + 2, head.size()));
      const size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace(Lower(std::string(field.substr(0, colon))), std::string(value));
    }
    r.body = std::string(rest);
    return r;
  }
}

// Spawns as Run does but returns while the program runs, and leaves its standard error shared with
// the test.
core::Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return core::Fail(core::Errorf("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return core::Fail(core::Errorf("spawn {}: {}", argv[0], std::strerror(rc)));
  }
  // The stream takes over the read end; the destructor closes both together.
  return std::unique_ptr<Child>(new Child(pid, fdopen(out[0], "r")));
}

Child::~Child() {
  if (!reaped_) {
    // SIGKILL can't be caught or ignored, so the Wait that follows is not left to the program's
    // goodwill.
    kill(pid_, SIGKILL);
    Wait();
  }
  std::fclose(out_);
}

std::optional<std::string> Child::ReadLine() {
  std::string line;
  int c;
  while ((c = std::fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  // A last line without a newline is still returned; an empty line gives an empty text, distinct
  // from the end.
  if (c == EOF && line.empty()) return std::nullopt;
  return line;
}

// Blocks until the write end is closed everywhere. It shares the stream's buffer with ReadLine, so
// the two can be mixed without losing bytes.
std::string Child::ReadAll() {
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) all.append(buf, n);
  return all;
}

void Child::Signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) kill(pid_, sig);
}

// Repeated calls return the stored result, as a child can be reaped once. Output larger than the
// pipe holds must be read first, or the child blocks and this never returns.
int Child::Wait() {
  if (!reaped_) {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return status_;
}

namespace {
// The directories TempDir made, removed when the test process exits. Only
// the process that made them removes them: a forked child that exits must
// not pull them from under its parent.
struct MadeDirs {
  std::mutex mu;
  std::vector<std::string> paths;
  pid_t owner = getpid();
  ~MadeDirs() {
    if (getpid() != owner) return;
    std::error_code ignored;
    // The error_code form reports failure without throwing a filesystem error out of a destructor.
    for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
  }
};
MadeDirs& madeDirs() {
  // Built at the first TempDir call, which is also when the owner's pid is taken.
  static MadeDirs dirs;
  return dirs;
}
}  // namespace

std::string TempDir() {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/yol_http_test.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  MadeDirs& dirs = madeDirs();
  std::lock_guard lock(dirs.mu);
  dirs.paths.emplace_back(tmpl);
  return tmpl;
}

namespace {
int CountDir(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // With descriptors 0, 1 and 2 open, opendir adds a fourth entry, so 4 - 1 gives 3.
  return n - (std::string_view(path) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}
}  // namespace

int CountOpenFds() { return CountDir("/proc/self/fd"); }
int CountThreads() { return CountDir("/proc/self/task"); }

}  // namespace yolvanex::http::testing
