#include "handlers/databases/restore_mysql.h"

#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "core/gotext.h"
#include "sqlclient/config.h"
#include "sqlclient/connect.h"
#include "sqlclient/routine_head.h"
#include "sqlclient/sql_guard.h"

namespace yolvanex::handlers {
namespace {

// Room left in a packet for the command byte and what a server counts on top
// of the statement's text.
constexpr int64_t kPacketSlack = 1024;

// What the server allows the query account, read before anything runs.
struct ServerRules {
  int64_t max_packet = 0;
  // Binary logging on and log_bin_trust_function_creators off: triggers and
  // stored functions come only from an account with SUPER.
  bool guarded_routines = false;
  long version = 0;
  bool mariadb = false;
  std::string account;  // the query account's name
};

int64_t ValueNumber(const db::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

std::string ValueText(const db::Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  return s != nullptr ? *s : "";
}

core::Result<ServerRules> ReadRules(const core::Context& ctx, sqlclient::Conn& query) {
  auto rows = query.Query(ctx,
                          "SELECT @@max_allowed_packet, @@log_bin, "
                          "@@log_bin_trust_function_creators, VERSION(), CURRENT_USER()");
  if (!rows) return core::Fail(rows.error());
  if (rows->rows.size() != 1 || rows->rows[0].size() != 5) {
    return core::Fail("cannot read the server's restore settings");
  }
  const auto& row = rows->rows[0];
  ServerRules rules{
      .max_packet = ValueNumber(row[0]),
      .guarded_routines = ValueNumber(row[1]) != 0 && ValueNumber(row[2]) == 0,
      .version = sqlclient::ServerVersionNumber(ValueText(row[3])),
      .mariadb = core::ToLowerASCII(ValueText(row[3])).find("mariadb") != std::string::npos};
  const std::string user = ValueText(row[4]);
  rules.account = user.substr(0, user.find('@'));
  if (!sqlclient::ValidInstanceName(rules.account)) {
    return core::Fail("cannot read the server's restore settings");
  }
  return rules;
}

// Whether a function's head declares what a server logging binary SQL asks
// of a function it did not trust: DETERMINISTIC, NO SQL or READS SQL DATA.
bool LogSafeFunction(std::string code) {
  static const RE2 negated(R"(\bNOT\s+DETERMINISTIC\b)");
  static const RE2 safe(R"(\bDETERMINISTIC\b|\bNO\s+SQL\b|\bREADS\s+SQL\s+DATA\b)");
  RE2::GlobalReplace(&code, negated, " ");
  return RE2::PartialMatch(code, safe);
}

// A statement the administrator account runs for the query account.
struct OnBehalf {
  size_t index;
  std::string text;  // with the query account as its definer
};

// Checks every statement against the server's rules before the first runs,
// and answers the statements that must run on the query account's behalf.
core::Result<std::vector<OnBehalf>> Plan(const std::vector<sqlclient::ScriptStatement>& statements,
                                         const ServerRules& rules) {
  std::vector<OnBehalf> plan;
  for (size_t i = 0; i < statements.size(); ++i) {
    const auto& s = statements[i];
    if (static_cast<int64_t>(s.text.size()) + kPacketSlack > rules.max_packet) {
      return core::Fail(
          "statement {} of the dump ({} bytes) is larger than the server's max_allowed_packet "
          "({} bytes); nothing was changed",
          i + 1, s.text.size(), rules.max_packet);
    }
    if (!rules.guarded_routines || !core::TrimSpace(s.code).starts_with("CREATE")) continue;
    auto head = sqlclient::ReadRoutineHead(s.text, rules.version, rules.mariadb);
    if (!head) continue;
    if (!head->contained) {
      return core::Fail(
          "{} {} cannot be restored: with binary logging on and log_bin_trust_function_creators "
          "off the panel creates only {}s of this database without a DEFINER clause; nothing was "
          "changed",
          head->kind, head->name, head->kind);
    }
    if (head->kind == "function" && !LogSafeFunction(s.code)) {
      return core::Fail(
          "function {} cannot be restored: with binary logging on and "
          "log_bin_trust_function_creators off the server takes only functions declared "
          "DETERMINISTIC, NO SQL or READS SQL DATA; nothing was changed",
          head->name);
    }
    std::string text(s.text.substr(0, head->definer_at));
    text += "DEFINER=" + sqlclient::LocalAccount(rules.account) + " ";
    text += s.text.substr(head->definer_at);
    plan.push_back({i, std::move(text)});
  }
  return plan;
}

// The session settings a trigger or function keeps from its creation, as
// the dump set them on the query connection.
core::Status CopySession(const core::Context& ctx, sqlclient::Conn& from, sqlclient::Conn& to) {
  auto rows = from.Query(ctx,
                         "SELECT @@SESSION.sql_mode, @@SESSION.character_set_client, "
                         "@@SESSION.collation_connection");
  if (!rows) return core::Fail(rows.error());
  if (rows->rows.size() != 1 || rows->rows[0].size() != 3) {
    return core::Fail("cannot read the restore's session settings");
  }
  const auto& row = rows->rows[0];
  auto set = to.Query(ctx, "SET SESSION sql_mode=?, character_set_client=?, collation_connection=?",
                      {ValueText(row[0]), ValueText(row[1]), ValueText(row[2])});
  if (!set) return core::Fail(set.error());
  return core::Ok();
}

}  // namespace

core::Status restoreMySQL(const core::Context& ctx, const db::DatabaseInstance& instance,
                          std::string_view storage_dir, sqlclient::Conn& query,
                          std::string_view dump) {
  auto statements = sqlclient::SplitStatements(instance.engine, dump);
  if (!statements) return core::Fail(statements.error());
  auto rules = ReadRules(ctx, query);
  if (!rules) return core::Fail(rules.error());
  auto plan = Plan(*statements, *rules);
  if (!plan) return core::Fail(plan.error());

  std::unique_ptr<sqlclient::Conn> admin;
  if (!plan->empty()) {
    auto opened = sqlclient::target(ctx, instance, storage_dir);
    if (!opened) return core::Fail(opened.error());
    admin = std::move(*opened);
  }
  // Statements go in calls as large as a packet allows; the server stops a
  // call at its first failing statement, and so does the restore.
  const size_t budget = static_cast<size_t>(rules->max_packet - kPacketSlack);
  std::string batch;
  auto flush = [&]() -> core::Status {
    if (batch.empty()) return core::Ok();
    auto st = sqlclient::WithoutCount(query.Exec(ctx, batch));
    batch.clear();
    return st;
  };
  auto next = plan->begin();
  for (size_t i = 0; i < statements->size(); ++i) {
    if (next != plan->end() && next->index == i) {
      if (auto st = flush(); !st) return st;
      if (auto st = CopySession(ctx, query, *admin); !st) return st;
      if (auto st = sqlclient::WithoutCount(admin->ExecOne(ctx, next->text)); !st) return st;
      ++next;
      continue;
    }
    const std::string_view text = (*statements)[i].text;
    if (batch.size() + text.size() > budget) {
      if (auto st = flush(); !st) return st;
    }
    batch.append(text);
  }
  return flush();
}

}  // namespace yolvanex::handlers
