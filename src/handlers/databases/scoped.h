#pragma once

// The isolated connection that users' SQL runs on (the editor, the table
// browser, search, restore): never the administrator account, but one that
// reaches the instance's own database only. MariaDB and MySQL instances keep
// a private query account whose password lives in a credentials file;
// PostgreSQL instances get a login role for the length of one use, which
// owns the database's objects meanwhile and is removed with every trace by
// Close; SQLite instances use their file, unable to attach another.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "db/models.h"
#include "sqlclient/conn.h"

namespace yolvanex::handlers {

// An open isolated connection and what must run after it is closed. Its
// owner closes it on every path (the destructor does so too); callers hold
// the instance lock from before scopedTarget until after Close.
class scopedDatabase {
 public:
  scopedDatabase(std::unique_ptr<sqlclient::Conn> conn, std::function<void()> cleanup)
      : conn_(std::move(conn)), cleanup_(std::move(cleanup)) {}
  scopedDatabase(scopedDatabase&& other) noexcept = default;
  scopedDatabase& operator=(scopedDatabase&&) = delete;
  ~scopedDatabase() { [[maybe_unused]] auto st = Close(); }

  sqlclient::Conn& conn() { return *conn_; }

  // Closes the connection, then runs the clean-up once.
  core::Status Close();

 private:
  std::unique_ptr<sqlclient::Conn> conn_;
  std::function<void()> cleanup_;
};

// A MariaDB/MySQL instance's private query account as its credentials file
// holds it.
struct queryCredential {
  std::string username;
  std::string password;
};

// A fresh account: "yolq_" and 20 hex digits, and a password of 48 hex
// digits drawn apart from the name.
queryCredential NewQueryCredential();

// The credentials file of an instance's private query account.
std::string queryCredentialPath(std::string_view storage_dir, int64_t instance_id);

// The credentials file's account: nullopt when there is no file, an error
// when it cannot be read or is not one JSON object of the two texts.
core::Result<std::optional<queryCredential>> ReadQueryCredential(const std::string& path);

// The PostgreSQL role that owns, between two uses, what users' SQL created
// in the instance: never a superuser, never able to log in.
std::string instanceOwnerRole(int64_t instance_id);

// Whether the owner role `role` holds any right that it must not (login,
// superuser and the other server-wide ones): one row when the role exists,
// none otherwise. And the statement that makes it without any.
sqlclient::Statement ownerRoleStatement(const std::string& role);
std::string ownerRoleCreation(const std::string& role);

// Makes the instance's owner role `role` when it is missing, on a
// server-level administrator connection, and refuses one that could log in
// or holds any server-wide right.
core::Status EnsureOwnerRole(const core::Context& ctx, sqlclient::Conn& server,
                             const std::string& role);

// Opens the instance's isolated connection (see above). Errors are the
// texts the callers answer.
core::Result<scopedDatabase> scopedTarget(const core::Context& ctx,
                                          const db::DatabaseInstance& instance,
                                          std::string_view storage_dir);

}  // namespace yolvanex::handlers
