/*
 * Resets the password of the first administrator from the command line and restarts the service.
 * The command checks root, the argument and the password length before it opens the database, then
 * picks the account, hashes the password and hands the hash to StorePassword, which changes the
 * users row and deletes the account's sessions together. The database is closed before the
 * restart. Failures up to the commit give exit code 1; a failed restart does not.
 */
#include "cmd/adminpass.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "auth/environment.h"
#include "auth/password.h"
#include "cmd/root.h"
#include "cmd/service.h"
#include "cmd/store_paths.h"
#include "core/clock.h"
#include "core/gotext.h"
#include "db/db.h"

namespace yolvanex::cmd {

namespace {

// Compared with size() after trimming, so it counts bytes.
constexpr size_t kMinPasswordBytes = 8;

// The first administrator's user name; "admin" when none can be read.
std::string TargetAccount(db::DB& store) {
  std::string name;
  // A failed query and an empty table end the same way, with the name "admin"; AccountExists then
  // decides whether that account is there.
  auto st =
      store.QueryRow("SELECT username FROM users WHERE role = 'admin' ORDER BY id ASC LIMIT 1")
          .Scan(name);
  return st && !name.empty() ? name : "admin";
}

bool AccountExists(db::DB& store, const std::string& username) {
  int64_t n = 0;
  // A failed query also counts as absent, so the command stops before it hashes or writes
  // anything.
  auto st = store.QueryRow("SELECT COUNT(*) FROM users WHERE username = ?", username).Scan(n);
  return st && n > 0;
}

// Sets the hash and ends every session of the account in one transaction:
// an emergency reset must also evict whoever holds a stolen session. Returns
// the exit code; messages are printed here.
int StorePassword(db::DB& store, const std::string& username, const std::string& hash) {
  auto tx = store.Begin();
  if (!tx) {
    fmt::print(stderr, "Error: UPDATE users: {}\n", tx.error());
    return 1;
  }
  auto updated = tx->Exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE username = ?",
                          hash, core::SystemClock().Now(), username);
  if (!updated) {
    fmt::print(stderr, "Error: UPDATE users: {}\n", updated.error());
    return 1;
  }
  // An UPDATE that matches no row is not an SQL error, so the count has to be checked, or a
  // missing account would be reported as a success.
  if (updated->rows_affected == 0) {
    fmt::print(stderr, "Error: 0 rows updated — user {} not present.\n", core::Quote(username));
    return 1;
  }
  // Both session tables are cleared inside the transaction. An error in either returns before
  // Commit, so the new hash is not committed without the revocation.
  for (std::string_view revoke :
       {"DELETE FROM browser_sessions WHERE user_id IN (SELECT id FROM users WHERE username = ?)",
        "DELETE FROM sessions WHERE user_id IN (SELECT id FROM users WHERE username = ?)"}) {
    if (auto revoked = tx->Exec(revoke, username); !revoked) {
      fmt::print(stderr, "Error: revoke sessions: {}\n", revoked.error());
      return 1;
    }
  }
  if (auto committed = tx->Commit(); !committed) {
    fmt::print(stderr, "Error: UPDATE users: {}\n", committed.error());
    return 1;
  }
  return 0;
}

}  // namespace

int cmdAdminpass(const Args& args) {
  if (!requireRoot()) return 1;
  if (args.empty()) {
    std::fputs(
        "Usage: yolvanex adminpass <new_password>\n"
        "       adminPass <new_password>          (symlink alias)\n",
        stderr);
    return 1;
  }
  // Only the first argument is used, and blanks around it are dropped before the length check and
  // the hashing.
  const std::string password(core::TrimSpace(args.front()));
  if (password.size() < kMinPasswordBytes) {
    // Only the exact value "development" turns the length error into a warning.
    if (auth::yolEnvironment() != "development") {
      std::fputs("Error: password must be at least 8 characters.\n", stderr);
      return 1;
    }
    fmt::print(stderr,
               "Warning (dev mode): password {} chars < production minimum 8; accepted for local "
               "testing.\n",
               password.size());
  }

  const std::string db_path = resolveSystemDB();
  std::string username;
  {
    auto store = db::openSQLiteWAL(db_path);
    if (!store) {
      fmt::print(stderr, "Error: open {}: {}\n", db_path, store.error());
      return 1;
    }
    db::DB& db = **store;
    username = TargetAccount(db);
    if (!AccountExists(db, username)) {
      fmt::print(stderr,
                 "Error: admin user {} not found in users table ({}). Run the daemon once first "
                 "to bootstrap.\n",
                 core::Quote(username), db_path);
      (void)db.Close();
      return 1;
    }
    // Hashed before StorePassword begins its transaction, so a hashing error leaves the database
    // untouched.
    auto hash = auth::HashPassword(password);
    if (!hash) {
      // The hashing error already reads "bcrypt hash: <cause>".
      fmt::print(stderr, "Error: {}\n", hash.error());
      (void)db.Close();
      return 1;
    }
    // The result is kept so that the database is closed on success and failure alike.
    int stored = StorePassword(db, username, *hash);
    (void)db.Close();
    if (stored != 0) return stored;
  }

  fmt::print("✅ Admin password updated (user={}). Restarting {} …\n", core::Quote(username),
             kServiceName);
  // Standard output may be buffered, so this makes the message appear before the restart and
  // before any warning on stderr.
  std::fflush(stdout);
  if (auto restarted = restartService(); !restarted) {
    fmt::print(
        stderr,
        "⚠️  Warning: systemctl restart {} failed ({}). Password updated in DB but restart "
        "manually with:\n    sudo systemctl restart {}\n",
        kServiceName, restarted.error(), kServiceName);
    // Still a success: the new password is already committed, and only the restart is left to do
    // by hand.
    return 0;
  }
  fmt::print("✅ {} restarted. Login with the new password at the panel URL.\n", kServiceName);
  return 0;
}

}  // namespace yolvanex::cmd
