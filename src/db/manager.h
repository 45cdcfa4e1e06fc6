#pragma once

// The five stores of the store directory, opened together, migrated at
// every start and closed together. Built once by the daemon's start-up and
// shared by every component for the life of the process.

#include <memory>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace yolvanex::db {

class Manager {
 public:
  Manager(Manager&&) noexcept = default;
  Manager& operator=(Manager&&) noexcept = default;
  ~Manager();

  // system.db: accounts, sessions, settings, audit log, login protection,
  // installation jobs.
  DB& System() const { return *system_; }
  // web.db: websites and everything kept per website.
  DB& Web() const { return *web_; }
  // database.db: managed database instances and their companions.
  DB& Database() const { return *database_; }
  // mail.db: mail domains, mailboxes, reader sessions, aliases, email control.
  DB& Mail() const { return *mail_; }
  // dns.db: the administrator's own zones and records.
  DB& DNS() const { return *dns_; }

  // Repairs older stores and runs every statement list, in a fixed order;
  // stops at the first failure. Runs alone, before the stores are shared.
  core::Status MigrateAll();

  // Closes all five stores (each even after another failed); the first
  // error is returned. The handles stay valid and refuse further use.
  core::Status Close();

 private:
  friend core::Result<Manager> NewManager(std::string_view dir);
  Manager() = default;

  std::unique_ptr<DB> system_;
  std::unique_ptr<DB> web_;
  std::unique_ptr<DB> database_;
  std::unique_ptr<DB> mail_;
  std::unique_ptr<DB> dns_;
};

// Creates the store directory (0755, with parents) and opens system.db,
// web.db, database.db, mail.db and dns.db in that order. When one fails the
// ones already open are closed again and "open <name> db: <cause>" returned.
core::Result<Manager> NewManager(std::string_view dir);

}  // namespace yolvanex::db
