#include "handlers/websites/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace yolvanex::handlers {
namespace {

// These are fixed texts, so a pattern that does not compile is a fault of
// the build, and nothing may run on without it.
void MustCompile(const RE2& re) {
  if (re.ok()) return;
  std::fprintf(stderr, "handlers: bad shared pattern %s: %s\n", re.pattern().c_str(),
               re.error().c_str());
  std::abort();
}

const SharedPatterns* Build() {
  const auto* p = new SharedPatterns{
      .restrict_line = RE2(R"re(^\\(un)?restrict [A-Za-z0-9]+$)re"),
      .definer_clause = RE2(R"re((?i)\bDEFINER\s*=\s*`(?:``|[^`])*`@`(?:``|[^`])*`)re"),
      .dollar_quote_tag = RE2(R"re(^\$[a-zA-Z_0-9]*\$)re"),
      .forbidden_sql = RE2(
          R"re((?i)\b(ATTACH|DETACH|VACUUM|LOAD_EXTENSION|READFILE|WRITEFILE|OUTFILE|DUMPFILE|LOAD_FILE|COPY|PROGRAM|DBLINK|LO_IMPORT|LO_EXPORT|SET_ROLE|SET_SESSION_AUTHORIZATION)\b|\b(CREATE|DROP|ALTER)\s+(DATABASE|USER|ROLE|SERVER|EXTENSION|TABLESPACE)\b|\b(GRANT|REVOKE|USE)\b|\bSET\s+(ROLE|SESSION\s+AUTHORIZATION)\b|\bLANGUAGE\s+(C|PLPYTHONU|PLPERLU)\b)re"),
      .transaction_control = RE2(
          R"re(^(BEGIN|COMMIT|ROLLBACK|SAVEPOINT|RELEASE|START\s+TRANSACTION|PREPARE\s+TRANSACTION|SET\s+.*AUTOCOMMIT)\b)re"),
      .create_trigger = RE2(R"re(^CREATE\s+(TEMP(ORARY)?\s+)?TRIGGER\b)re"),
      .database_identifier = RE2(R"re(^[a-z][a-z0-9_]{0,47}$)re"),
      .linux_user_name = RE2(R"re(^[a-z][a-z0-9_]{1,15}$)re"),
  };
  for (const RE2* re : {&p->restrict_line, &p->definer_clause, &p->dollar_quote_tag,
                        &p->forbidden_sql, &p->transaction_control, &p->create_trigger,
                        &p->database_identifier, &p->linux_user_name}) {
    MustCompile(*re);
  }
  return p;
}

// Compiles the patterns while the process starts, not on the first request.
[[maybe_unused]] const SharedPatterns& kCompiledAtStart = Patterns();

}  // namespace

const SharedPatterns& Patterns() {
  // Never destroyed: handlers may still run while the process exits.
  static const SharedPatterns* const patterns = Build();
  return *patterns;
}

std::optional<std::string_view> MailFolderDir(std::string_view name) {
  for (const MailFolder& folder : kMailFolders) {
    if (folder.name == name) return folder.dir;
  }
  return std::nullopt;
}

}  // namespace yolvanex::handlers
