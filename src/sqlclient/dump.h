#pragma once

// The SQL dump of one managed database: a header line naming the engine,
// then plain SQL, streamed to a sink or held in memory. SQLite databases are dumped by our own
// reader (one read transaction, values turned into literals by SQLite itself); the server engines
// by their own dump tools, whose output is cleaned of what the restore path cannot apply (tool
// meta-commands, statement delimiters, definer clauses). Exports download it, backups compress it,
// restores apply it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "sqlclient/config.h"
#include "sqlclient/dump_stream.h"

namespace yolvanex::sqlclient {

// The largest dump, header included.
inline constexpr size_t kMaxDumpBytes = 134217728;

// The first line of every dump, followed by the engine and a line feed.
inline constexpr std::string_view kDumpHeaderPrefix = "-- yolVanex engine=";

// The bytes of a dump as they are collected: a write that would bring them
// past kMaxDumpBytes is refused whole with "dump exceeds 128 MB limit".
class boundedBuffer {
 public:
  core::Status Write(std::string_view bytes);
  const std::string& bytes() const { return bytes_; }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// The dump of `instance` through its administrator connection (errors of
// opening it are returned unchanged). The caller holds the instance lock and
// gives the deadline; a dump tool still running when it passes is killed.
core::Result<std::string> dump(const core::Context& ctx, const db::DatabaseInstance& instance,
                               std::string_view storage_dir);

// The same dump written to `out` as it is made, then `out` closed; the
// server engines' tool output is cleaned while the tool runs. On a failure
// `out` has been given part of the dump, or none: the caller drops it.
core::Status dumpTo(const core::Context& ctx, const db::DatabaseInstance& instance,
                    std::string_view storage_dir, DumpSink& out);

// MariaDB/MySQL dump output made applicable in one multi-statement call:
// "DELIMITER ;;" and "DELIMITER ;" lines emptied, ";;" made ";" outside
// quoted tokens and comments, definer clauses removed from executable
// comments and from the CREATE of a routine. Every other byte is kept.
std::string stripNativeDefiners(std::string_view text);

// The text without pg_dump's meta-command lines: "\restrict KEY" among the
// comments it begins with and "\unrestrict KEY" with that key. A line of the
// same form in the data stays, as every other line does, byte for byte.
std::string dropRestrictLines(std::string_view text);

// The MariaDB/MySQL option file that hands the dump tool its account, so
// that no password is seen in its argv: "[client]", user, password and the
// socket, or host, port and TCP. Fails with "invalid database host".
core::Result<std::string> mysqlOptionFile(const MySQLSettings& settings);

// A child's command line and the environment it adds to ours.
struct DumpCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// pg_dump of the database `conninfo` names: the connection string without
// its password as --dbname, the password in PGPASSWORD.
core::Result<DumpCommand> postgresDumpCommand(std::string_view conninfo);

}  // namespace yolvanex::sqlclient
