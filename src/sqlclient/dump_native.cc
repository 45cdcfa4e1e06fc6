// mariadb-dump, mysqldump and pg_dump as children tied to the dump's
// deadline. Neither tool is given a password on its command line, which
// every local account can read in the process list: MariaDB's reads it from
// a private option file removed when the dump ends, pg_dump from its
// environment.

#include "sqlclient/dump_native.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "core/files.h"
#include "exec/run.h"
#include "sqlclient/connect.h"

namespace yolvanex::sqlclient {
namespace {

// A value between double quotes as the option file reader unescapes it.
std::string OptionValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string TempDir() {
  const char* dir = ::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The option file on disk, removed when this goes.
class OptionFile {
 public:
  ~OptionFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  core::Status Create(const std::string& content) {
    std::string name = TempDir() + "/yolvanex-dump-XXXXXX.cnf";
    core::Fd fd(::mkostemps(name.data(), 4, O_CLOEXEC));  // mode 0600
    if (!fd.open()) return core::Fail(core::PathError("open", name, errno));
    path_ = name;
    return core::WriteAll(fd.get(), content, path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

core::Status RunTool(const core::Context& ctx, const DumpCommand& command, DumpSink& out) {
  std::optional<core::Error> refused;
  exec::RunResult run = exec::RunStreaming(ctx, command.program, command.args, command.env,
                                           [&](std::string_view chunk) {
                                             auto st = out.Write(chunk);
                                             if (!st) refused = st.error();
                                             return static_cast<bool>(st);
                                           });
  // A refused chunk fails the dump even when the tool ended by itself
  // before it could be stopped: what it wrote after is lost.
  if (refused && refused->kind() != core::ErrorKind::kTooLarge) return core::Fail(*refused);
  auto st = refused ? core::Status(core::Fail(*refused)) : exec::Succeeded(run);
  // What the tool printed on its standard error is kept from the answer: it
  // can name the server's internals.
  if (!st) {
    return core::Fail(core::Errorf(
        "native dump failed; ensure matching dump tools and permissions are installed ({})",
        st.error()));
  }
  return core::Ok();
}

}  // namespace

core::Result<std::string> mysqlOptionFile(const MySQLSettings& settings) {
  std::string text = "[client]\nuser=" + OptionValue(settings.user) +
                     "\npassword=" + OptionValue(settings.password) + "\n";
  if (settings.net == "unix") {
    text += "socket=" + OptionValue(settings.addr) + "\n";
    return text;
  }
  auto host = splitDatabaseHost(settings.addr);
  if (!host) return core::Fail(host.error());
  text += "host=" + OptionValue(host->first) + "\nport=" + host->second + "\nprotocol=tcp\n";
  return text;
}

core::Result<DumpCommand> postgresDumpCommand(std::string_view conninfo) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(std::string(conninfo).c_str(), &err);
  if (parsed == nullptr) {
    if (err != nullptr) PQfreemem(err);
    return core::Fail(core::Error("invalid connection string", core::ErrorKind::kInvalid));
  }
  std::string dbname;
  std::string password;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string_view(o->keyword) == "password") {
      password = o->val;
      continue;
    }
    if (!dbname.empty()) dbname.push_back(' ');
    dbname += std::string(o->keyword) + "=" + QuoteConninfoValue(o->val);
  }
  PQconninfoFree(parsed);
  DumpCommand command{.program = "pg_dump",
                      .args = {"--clean", "--if-exists", "--no-owner", "--no-acl", "--inserts",
                               "--dbname=" + dbname}};
  if (!password.empty()) command.env.push_back("PGPASSWORD=" + password);
  return command;
}

core::Status nativeDump(const core::Context& ctx, const db::DatabaseInstance& instance,
                        DumpSink& out) {
  if (instance.engine == "postgresql") {
    auto conninfo = PostgresConninfo(instance.name);
    if (!conninfo) return core::Fail(conninfo.error());
    auto command = postgresDumpCommand(*conninfo);
    if (!command) return core::Fail(command.error());
    return RunTool(ctx, *command, out);
  }
  auto settings = mysqlConfig(instance.engine);
  if (!settings) return core::Fail(settings.error());
  auto content = mysqlOptionFile(*settings);
  if (!content) return core::Fail(content.error());
  OptionFile options;
  if (auto st = options.Create(*content); !st) return st;
  DumpCommand command{.program = instance.engine == "mysql" ? "mysqldump" : "mariadb-dump",
                      .args = {"--defaults-extra-file=" + options.path(), "--single-transaction",
                               "--skip-lock-tables", "--hex-blob", "--skip-comments",
                               "--skip-add-locks", "--skip-disable-keys", "--skip-no-autocommit",
                               "--routines", "--events", instance.name}};
  return RunTool(ctx, command, out);
}

}  // namespace yolvanex::sqlclient
