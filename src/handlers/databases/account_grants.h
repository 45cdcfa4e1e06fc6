#pragma once

// What a PostgreSQL instance's application accounts hold on schema public,
// kept true whoever makes the objects. Their rights on tables made later are
// default privileges, and those only ever apply to objects made by the role
// they were set for: the administrator account, the instance's owner role,
// and, copied at the start of each use, the use's temporary role. Objects a
// dump re-creates get their accounts' grants back in the same transaction.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sqlclient/conn.h"

namespace yolvanex::handlers {

// One account's default rights on one kind of object of schema public.
struct accountDefault {
  std::string grantee;     // the role's name, unquoted
  bool sequences = false;  // else tables
  std::string privileges;  // "SELECT,INSERT", as the catalogue names them
};

// The default rights of schema public that the administrator account and
// `owner_role` give to other roles, read on an administrator connection to
// the instance's database; one entry per grantee and kind of object.
core::Result<std::vector<accountDefault>> readAccountDefaults(const core::Context& ctx,
                                                              sqlclient::Conn& admin,
                                                              std::string_view owner_role);

// The catalogue read of readAccountDefaults, for a batch of statements, and
// its rows as readAccountDefaults answers them.
sqlclient::Statement accountDefaultsStatement(std::string_view owner_role);
std::vector<accountDefault> accountDefaultsOf(const sqlclient::Rows& rows);

// "ALTER DEFAULT PRIVILEGES FOR ROLE ..." statements that give the same
// default rights on what `creator` (unquoted) makes.
std::vector<std::string> defaultPrivilegeStatements(const std::vector<accountDefault>& defaults,
                                                    std::string_view creator);

// "GRANT ... ON ALL ... IN SCHEMA public" statements that give every account
// its rights on what exists now; an account that may insert gets the
// sequences too, as its creation gave them.
std::vector<std::string> accountGrantStatements(const std::vector<accountDefault>& defaults);

}  // namespace yolvanex::handlers
