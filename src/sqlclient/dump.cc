// The dump of a managed database: the header line, then the SQLite reader's
// statements or the cleaned output of the server engine's dump tool.

#include "sqlclient/dump.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gotext.h"
#include "core/unicode_case.h"
#include "sqlclient/conn.h"
#include "sqlclient/connect.h"
#include "sqlclient/dump_native.h"
#include "sqlclient/dump_stream.h"

namespace yolvanex::sqlclient {
namespace {

// One catalogue entry of an SQLite database.
struct object {
  std::string kind;  // table, view, index or trigger
  std::string name;
  std::string ddl;
};

std::string Text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return "";
}

int64_t Integer(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  return 0;
}

// The literal SQLite itself makes of a column's value: texts as cast
// hexadecimal blobs, so that no byte of them meets the literal's quoting.
std::string ValueExpression(const std::string& quoted_column) {
  return "CASE WHEN typeof(" + quoted_column + ")='text' THEN 'CAST(X''' || hex(" + quoted_column +
         ") || ''' AS TEXT)' ELSE quote(" + quoted_column + ") END";
}

core::Status WriteTable(const core::Context& ctx, Conn& conn, const object& table, DumpSink& out) {
  if (auto st = out.Write(table.ddl + ";\n"); !st) return st;
  const std::string quoted_table = quoteIdentifier("sqlite", table.name);
  auto info = conn.Query(ctx, "PRAGMA table_xinfo(" + quoted_table + ")");
  if (!info) return core::Fail(info.error());
  std::vector<std::string> columns;
  std::vector<std::string> values;
  for (const auto& row : info->rows) {
    // cid, name, type, notnull, dflt_value, pk, hidden: hidden and
    // generated columns are computed again on restore.
    if (row.size() < 7 || Integer(row[6]) != 0) continue;
    columns.push_back(quoteIdentifier("sqlite", Text(row[1])));
    values.push_back(ValueExpression(columns.back()));
  }
  if (columns.empty()) return core::Ok();
  const std::string head =
      fmt::format("INSERT INTO {} ({}) VALUES (", quoted_table, fmt::join(columns, ","));
  core::Status failed = core::Ok();
  std::string line;
  RowReader reader{
      .columns = [](std::vector<std::string>) {},
      .row =
          [&](core::Json row) {
            line = head;
            for (size_t i = 0; i < row.size(); ++i) {
              if (i > 0) line.push_back(',');
              line += row[i].is_string() ? row[i].get_ref<const std::string&>() : row[i].dump();
            }
            line += ");\n";
            failed = out.Write(line);
            return static_cast<bool>(failed);
          },
  };
  auto st = conn.Stream(
      ctx, "SELECT " + fmt::format("{}", fmt::join(values, ",")) + " FROM " + quoted_table, {},
      reader);
  if (!failed) return failed;
  return st;
}

core::Status WriteSequences(const core::Context& ctx, Conn& conn, DumpSink& out) {
  auto counted = conn.Query(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE name='sqlite_sequence'");
  if (!counted || counted->rows.empty() || Integer(counted->rows[0][0]) < 1) return core::Ok();
  auto rows = conn.Query(ctx, "SELECT name,seq FROM sqlite_sequence");
  if (!rows) return core::Fail(rows.error());
  if (auto st = out.Write("DELETE FROM sqlite_sequence;\n"); !st) return st;
  for (const auto& row : rows->rows) {
    auto st = out.Write(fmt::format("INSERT INTO sqlite_sequence(name,seq) VALUES({},{});\n",
                                    QuoteLiteral(Text(row[0])), Integer(row[1])));
    if (!st) return st;
  }
  return core::Ok();
}

core::Status DumpSQLite(const core::Context& ctx, Conn& conn, DumpSink& out) {
  // One read transaction for a consistent copy; nothing is written, so it is
  // rolled back whatever happens.
  if (auto st = WithoutCount(conn.Exec(ctx, "BEGIN")); !st) return st;
  struct Rollback {
    Conn& conn;
    ~Rollback() { [[maybe_unused]] auto st = conn.Exec(core::Context::Background(), "ROLLBACK"); }
  } rollback{conn};

  // An exact prefix: in LIKE, "_" would match any character and leave out
  // user tables such as "sqlitedata".
  auto catalogue = conn.Query(
      ctx,
      "SELECT type,name,sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE "
      "'sqlite\\_%' ESCAPE '\\' ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'view' THEN 1 ELSE 2 "
      "END,name");
  if (!catalogue) return core::Fail(catalogue.error());
  std::vector<object> objects;
  for (const auto& row : catalogue->rows) {
    objects.push_back({Text(row[0]), Text(row[1]), Text(row[2])});
    if (core::ToUpper(core::TrimSpace(objects.back().ddl)).starts_with("CREATE VIRTUAL TABLE")) {
      return core::Fail(
          "SQL export of SQLite virtual tables is unsupported; use a native SQLite file backup");
    }
  }
  for (const auto& o : objects) {
    if (o.kind != "table") continue;
    if (auto st = WriteTable(ctx, conn, o, out); !st) return st;
  }
  if (auto st = WriteSequences(ctx, conn, out); !st) return st;
  for (const auto& o : objects) {
    if (o.kind == "table") continue;
    if (auto st = out.Write(o.ddl + ";\n"); !st) return st;
  }
  return core::Ok();
}

}  // namespace

core::Status dumpTo(const core::Context& ctx, const db::DatabaseInstance& instance,
                    std::string_view storage_dir, DumpSink& out) {
  auto conn = target(ctx, instance, storage_dir);
  if (!conn) return core::Fail(conn.error());
  const std::string header = std::string(kDumpHeaderPrefix) + instance.engine + "\n";
  if (instance.engine == "sqlite") {
    BoundedSink bounded(out);
    if (auto st = bounded.Write(header); !st) return st;
    if (auto st = DumpSQLite(ctx, **conn, bounded); !st) return st;
    return bounded.Close();
  }
  // The tool's output is cleaned as it arrives, in the order the whole-text
  // cleanings would run: restrict lines first, then the MariaDB/MySQL
  // definers. The limit counts the header and the tool's bytes as they
  // come, before cleaning. The tools make connections of their own; ours
  // only proved the instance reachable and is closed when the dump ends.
  std::optional<DefinerStripper> definers;
  if (IsMySQLKind(instance.engine)) definers.emplace(out);
  RestrictLineFilter restrict_lines(definers ? static_cast<DumpSink&>(*definers) : out);
  BoundedSink bounded(restrict_lines);
  if (auto st = bounded.Write(header); !st) return st;
  if (auto st = nativeDump(ctx, instance, bounded); !st) return st;
  return bounded.Close();
}

core::Result<std::string> dump(const core::Context& ctx, const db::DatabaseInstance& instance,
                               std::string_view storage_dir) {
  StringSink text;
  if (auto st = dumpTo(ctx, instance, storage_dir, text); !st) return core::Fail(st.error());
  return std::move(text.bytes());
}

}  // namespace yolvanex::sqlclient
