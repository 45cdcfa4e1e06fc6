/*
 * Reads the default rights that roles hold in PostgreSQL's schema public and turns them into SQL,
 * either to repeat them for another creator or to apply them to objects that exist already. The
 * catalogue rows become accountDefault entries, and the two builders make statements from those
 * without running them. Rights go into the text as bare keywords, so they are filtered against a
 * fixed list while the rows are read; role names are quoted when a statement is built.
 */
#include "handlers/databases/account_grants.h"

#include <array>
#include <variant>

#include "sqlclient/engines.h"

namespace yolvanex::handlers {
namespace {

// Rights that schema public's tables and sequences can carry. The catalogue
// names them, so they are never anything else; a word outside the list is
// left out rather than spliced into a statement.
constexpr std::array<std::string_view, 8> kObjectRights = {
    "SELECT", "INSERT", "UPDATE", "DELETE", "TRUNCATE", "REFERENCES", "TRIGGER", "USAGE"};

// Keeps the order of the input and compares whole words without trimming, which suits the bare
// commas the catalogue read joins with. "INSERT,OTHER,SELECT" gives "INSERT,SELECT".
std::string KnownRights(std::string_view listed) {
  std::string out;
  while (!listed.empty()) {
    const size_t comma = listed.find(',');
    // Without a comma the position is npos, and substr then takes all that is left.
    const std::string_view word = listed.substr(0, comma);
    for (std::string_view right : kObjectRights) {
      if (word == right) {
        if (!out.empty()) out += ',';
        out += right;
      }
    }
    listed = comma == std::string_view::npos ? "" : listed.substr(comma + 1);
  }
  return out;
}

// A null or a value of another type reads as empty text, which accountDefaultsOf then drops.
std::string TextOf(const db::Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  return s == nullptr ? std::string() : *s;
}

// GRANT takes no bound parameter for a role, so the name has to be quoted into the text.
std::string Role(std::string_view name) { return sqlclient::quoteIdentifier("postgresql", name); }

std::string_view ObjectsWord(const accountDefault& d) {
  return d.sequences ? "SEQUENCES" : "TABLES";
}

}  // namespace

// aclexplode yields a row per grantee and right, and the grouping folds them back into one list.
// If one creator gives SELECT and the other INSERT and SELECT, DISTINCT leaves "INSERT,SELECT".
// The join on pg_roles drops grants to PUBLIC, which has no role row, and a creator's rights on
// its own objects are left out.
sqlclient::Statement accountDefaultsStatement(std::string_view owner_role) {
  return {.sql =
              "SELECT g.rolname::pg_catalog.text, d.defaclobjtype::pg_catalog.text, "
              "pg_catalog.string_agg(DISTINCT a.privilege_type, ',' ORDER BY a.privilege_type) "
              "FROM pg_catalog.pg_default_acl d "
              "CROSS JOIN LATERAL pg_catalog.aclexplode(d.defaclacl) a "
              "JOIN pg_catalog.pg_roles g ON g.oid = a.grantee "
              "JOIN pg_catalog.pg_roles c ON c.oid = d.defaclrole "
              "JOIN pg_catalog.pg_namespace n ON n.oid = d.defaclnamespace "
              "WHERE n.nspname = 'public' AND c.rolname IN (CURRENT_USER, $1) "
              "AND d.defaclobjtype IN ('r', 'S') AND a.grantee <> d.defaclrole "
              "GROUP BY g.rolname, d.defaclobjtype ORDER BY g.rolname, d.defaclobjtype",
          .params = {std::string(owner_role)}};
}

std::vector<accountDefault> accountDefaultsOf(const sqlclient::Rows& rows) {
  std::vector<accountDefault> out;
  for (const auto& row : rows.rows) {
    // Columns are taken by position, so this must follow the SELECT list above. The type is "S"
    // for sequences and "r" for tables.
    accountDefault d{.grantee = TextOf(row[0]),
                     .sequences = TextOf(row[1]) == "S",
                     .privileges = KnownRights(TextOf(row[2]))};
    // An entry with no known right left would build a GRANT with an empty list, which is a syntax
    // error.
    if (!d.grantee.empty() && !d.privileges.empty()) out.push_back(std::move(d));
  }
  return out;
}

core::Result<std::vector<accountDefault>> readAccountDefaults(const core::Context& ctx,
                                                              sqlclient::Conn& admin,
                                                              std::string_view owner_role) {
  const sqlclient::Statement read = accountDefaultsStatement(owner_role);
  auto rows = admin.Query(ctx, read.sql, read.params);
  if (!rows) return core::Fail(rows.error());
  return accountDefaultsOf(*rows);
}

std::vector<std::string> defaultPrivilegeStatements(const std::vector<accountDefault>& defaults,
                                                    std::string_view creator) {
  std::vector<std::string> out;
  for (const accountDefault& d : defaults) {
    // Affects what the creator makes from then on; existing objects need accountGrantStatements.
    out.push_back("ALTER DEFAULT PRIVILEGES FOR ROLE " + Role(creator) +
                  " IN SCHEMA public GRANT " + d.privileges + " ON " + std::string(ObjectsWord(d)) +
                  " TO " + Role(d.grantee));
  }
  return out;
}

std::vector<std::string> accountGrantStatements(const std::vector<accountDefault>& defaults) {
  std::vector<std::string> out;
  for (const accountDefault& d : defaults) {
    out.push_back("GRANT " + d.privileges + " ON ALL " + std::string(ObjectsWord(d)) +
                  " IN SCHEMA public TO " + Role(d.grantee));
    // Accounts made before their sequence rights were defaults too.
    if (!d.sequences && d.privileges.find("INSERT") != std::string::npos) {
      // May repeat a grant that a sequence entry also makes; granting a right already held does no
      // harm.
      out.push_back("GRANT USAGE,SELECT ON ALL SEQUENCES IN SCHEMA public TO " + Role(d.grantee));
    }
  }
  return out;
}

}  // namespace yolvanex::handlers
