#pragma once

// Server settings of the database engines, read from the daemon's environment
// at every connection: the MariaDB/MySQL connection string, the PostgreSQL
// connection string, and the quoting of identifiers for each engine.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace yolvanex::sqlclient {

using core::Error;
using core::Result;
using core::Status;

inline constexpr std::string_view kMariaDBDSNVar = "YOLVANEX_MARIADB_DSN";
inline constexpr std::string_view kMySQLDSNVar = "YOLVANEX_MYSQL_DSN";
inline constexpr std::string_view kPostgresDSNVar = "YOLVANEX_POSTGRES_DSN";

// The MariaDB/MySQL connection settings: the parsed connection string with
// the settings every connection of the panel is forced to.
struct MySQLSettings {
  std::string user;
  std::string password;
  std::string net;   // "tcp" or "unix"
  std::string addr;  // host:port, or the socket path
  std::string dbname;
  std::map<std::string, std::string> params;  // URL-decoded, last value wins

  // Character set of the session: the first one the `charset` parameter
  // names, else utf8mb4.
  std::string charset = "utf8mb4";

  // Forced, whatever the string says.
  int connect_timeout_s = 5;
  int read_timeout_s = 120;
  int write_timeout_s = 120;
  bool multi_statements = true;
  bool local_infile = false;  // LOAD DATA LOCAL is never allowed
};

// The connection string form "[user[:password]@][net[(addr)]]/[dbname][?k=v&...]":
// the last "/" ends the address, the last "@" before it ends the account, the
// first ":" of the account starts the password.
Result<MySQLSettings> ParseMySQLDSN(std::string_view dsn);

// The settings of `engine`: "mysql" reads YOLVANEX_MYSQL_DSN, every other
// engine YOLVANEX_MARIADB_DSN (root over the local socket when unset).
Result<MySQLSettings> mysqlConfig(std::string_view engine);

// A "postgres://" or "postgresql://" URL as libpq keywords, sorted, each
// value single-quoted with libpq's backslash escapes.
Result<std::string> postgresKeywords(std::string_view url);

// A keyword value in libpq's quoting: single quotes, a backslash before each
// single quote and backslash.
std::string QuoteConninfoValue(std::string_view value);

// Whether `engine` speaks the MariaDB/MySQL dialect: "mariadb" or "mysql".
bool IsMySQLKind(std::string_view engine);

// Backquotes for MariaDB and MySQL, double quotes otherwise; the quote
// character inside is doubled.
std::string quoteIdentifier(std::string_view engine, std::string_view identifier);

// A text literal in single quotes with each single quote doubled. Only for
// values already checked against their rule (account names, passwords
// without quotes, backslashes or control bytes) in statements that cannot
// take bound parameters.
std::string QuoteLiteral(std::string_view text);

// A MariaDB/MySQL account of this host: 'name'@'localhost'.
std::string LocalAccount(std::string_view name);

// The grant target of a MariaDB/MySQL database: its quoted name with every
// "_" escaped, so that the grant matches that database only and not every
// name differing in that place, followed by ".*".
std::string MySQLGrantTarget(std::string_view database);

// A database server's TCP address as host and port ("3306" when none is
// given); IPv6 brackets are removed.
Result<std::pair<std::string, std::string>> splitDatabaseHost(std::string_view address);

// Whether a server's version text marks a MariaDB server.
bool IsMariaDBVersion(std::string_view version);

// Whether the server kind of `version` fits the configured engine: "mariadb"
// needs a MariaDB server, "mysql" one that is not.
bool ServerKindMatches(std::string_view engine, std::string_view version);

}  // namespace yolvanex::sqlclient
