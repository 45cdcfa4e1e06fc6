#include "sqlclient/config.h"

#include <stdlib.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <vector>

#include "core/gotext.h"
#include "http/query.h"

namespace yolvanex::sqlclient {
namespace {

constexpr std::string_view kDefaultMariaDBDSN = "root@unix(/run/mysqld/mysqld.sock)/";

std::string Env(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// The pieces of `s` between the `sep` characters.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// "host" without a port gets the server's default one.
std::string WithDefaultPort(const std::string& addr) {
  if (addr.empty()) return "127.0.0.1:3306";
  if (addr.front() == '[') {
    return addr.find("]:") == std::string::npos ? addr + ":3306" : addr;
  }
  if (std::count(addr.begin(), addr.end(), ':') == 1) return addr;
  if (addr.find(':') == std::string::npos) return addr + ":3306";
  return "[" + addr + "]:3306";  // a bare IPv6 literal
}

// Whether the authority of a parsed URL ended where Go's net/url ends it: a
// port of decimal digits only, and nothing but a "/" path after it (the
// parser takes "h:abc" as host, empty port and path "abc").
bool CleanAuthority(const boost::urls::url_view& u) {
  std::string_view port = u.port(), path = u.encoded_path();
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         (path.empty() || path.front() == '/');
}

}  // namespace

Result<MySQLSettings> ParseMySQLDSN(std::string_view dsn) {
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return core::Fail("invalid DSN: missing the slash");
  MySQLSettings s;
  std::string_view head = dsn.substr(0, slash);
  if (size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view account = head.substr(0, at);
    if (size_t colon = account.find(':'); colon != std::string_view::npos) {
      s.user = account.substr(0, colon);
      s.password = account.substr(colon + 1);
    } else {
      s.user = account;
    }
    head = head.substr(at + 1);
  }
  if (size_t open = head.find('('); open != std::string_view::npos) {
    if (head.back() != ')') {
      return core::Fail("invalid DSN: network address not terminated (missing closing brace)");
    }
    s.net = head.substr(0, open);
    s.addr = head.substr(open + 1, head.size() - open - 2);
  } else {
    s.net = head;
  }
  if (s.net.empty()) s.net = "tcp";
  if (s.net != "tcp" && s.net != "unix")
    return core::Fail("invalid DSN: unknown network {}", s.net);
  if (s.net == "tcp") s.addr = WithDefaultPort(s.addr);
  if (s.net == "unix" && s.addr.empty()) s.addr = "/tmp/mysql.sock";

  std::string_view tail = dsn.substr(slash + 1);
  std::string_view query;
  if (size_t q = tail.find('?'); q != std::string_view::npos) {
    query = tail.substr(q + 1);
    tail = tail.substr(0, q);
  }
  auto dbname = http::PathUnescape(tail);
  if (!dbname) return core::Fail("invalid DSN: {}", dbname.error());
  s.dbname = std::move(*dbname);
  for (std::string_view pair : SplitOn(query, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return core::Fail("invalid DSN: invalid parameter {}", pair);
    auto value = http::QueryUnescape(pair.substr(eq + 1));
    if (!value) return core::Fail("invalid DSN: {}", value.error());
    s.params[std::string(pair.substr(0, eq))] = std::move(*value);
  }
  if (auto it = s.params.find("charset"); it != s.params.end() && !it->second.empty()) {
    s.charset = std::string(SplitOn(it->second, ',').front());
  }
  return s;
}

Result<MySQLSettings> mysqlConfig(std::string_view engine) {
  std::string_view var = engine == "mysql" ? kMySQLDSNVar : kMariaDBDSNVar;
  std::string dsn = Env(var);
  if (dsn.empty()) {
    if (engine == "mysql") return core::Fail("configure YOLVANEX_MYSQL_DSN for the MySQL server");
    dsn = kDefaultMariaDBDSN;
  }
  auto s = ParseMySQLDSN(dsn);
  if (!s) return core::Fail("invalid {} configuration", var);
  // Forced whatever the string asked for: the client's own switches for
  // these are never read from the parameters.
  s->connect_timeout_s = 5;
  s->read_timeout_s = 120;
  s->write_timeout_s = 120;
  s->multi_statements = true;
  s->local_infile = false;
  return s;
}

std::string QuoteConninfoValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

Result<std::string> postgresKeywords(std::string_view url) {
  auto invalid = [] { return core::Fail("invalid PostgreSQL configuration"); };
  auto u = boost::urls::parse_uri(url);
  if (!u || !CleanAuthority(*u)) return invalid();
  std::string scheme = core::ToLowerASCII(std::string(u->scheme()));
  if (scheme != "postgres" && scheme != "postgresql") return invalid();
  std::vector<std::pair<std::string, std::string>> kv;
  auto accrue = [&kv](std::string key, std::string value) {
    if (!value.empty()) kv.emplace_back(std::move(key), std::move(value));
  };
  if (u->has_userinfo()) {
    accrue("user", u->user());
    if (u->has_password()) accrue("password", u->password());
  }
  std::string host = u->host();
  if (u->has_port()) {
    if (u->host_type() == boost::urls::host_type::ipv6) host = std::string(u->host_address());
    accrue("host", host);
    accrue("port", std::string(u->port()));
  } else {
    accrue("host", std::string(u->encoded_host_and_port()));
  }
  std::string path = u->path();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  accrue("dbname", path);
  http::Values params = http::ParseQuery(u->encoded_query());
  for (const auto& [key, values] : params.map()) accrue(key, values.front());
  std::stable_sort(kv.begin(), kv.end());
  std::string out;
  for (const auto& [key, value] : kv) {
    if (!out.empty()) out += ' ';
    out += key + "=" + QuoteConninfoValue(value);
  }
  return out;
}

bool IsMySQLKind(std::string_view engine) { return engine == "mariadb" || engine == "mysql"; }

std::string quoteIdentifier(std::string_view engine, std::string_view identifier) {
  char quote = IsMySQLKind(engine) ? '`' : '"';
  std::string out(1, quote);
  for (char c : identifier) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

std::string QuoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string LocalAccount(std::string_view name) { return QuoteLiteral(name) + "@'localhost'"; }

std::string MySQLGrantTarget(std::string_view database) {
  std::string out;
  for (char c : quoteIdentifier("mariadb", database)) {
    if (c == '_') out += '\\';
    out += c;
  }
  return out + ".*";
}

Result<std::pair<std::string, std::string>> splitDatabaseHost(std::string_view address) {
  std::string text = "tcp://" + std::string(address);
  auto u = boost::urls::parse_uri(text);
  if (!u || u->encoded_host().empty() || !CleanAuthority(*u)) {
    return core::Fail("invalid database host");
  }
  std::string host = u->host();
  if (u->host_type() == boost::urls::host_type::ipv6) host = std::string(u->host_address());
  std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "3306";
  return std::pair{host, port};
}

bool IsMariaDBVersion(std::string_view version) {
  return core::ToLowerASCII(version).find("mariadb") != std::string::npos;
}

bool ServerKindMatches(std::string_view engine, std::string_view version) {
  bool maria = IsMariaDBVersion(version);
  if (engine == "mariadb") return maria;
  if (engine == "mysql") return !maria;
  return true;
}

}  // namespace yolvanex::sqlclient
