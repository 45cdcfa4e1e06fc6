#include "db/manager.h"

#include <array>
#include <functional>

#include "core/files.h"
#include "db/migrate.h"
#include "db/patches.h"
#include "db/schema.h"

namespace yolvanex::db {

core::Result<Manager> NewManager(std::string_view dir) {
  if (auto st = core::MkdirAll(dir, 0755); !st) return core::Fail("create db dir: {}", st.error());
  Manager m;
  const std::array<std::pair<std::string_view, std::unique_ptr<DB>*>, 5> stores = {{
      {"system", &m.system_},
      {"web", &m.web_},
      {"database", &m.database_},
      {"mail", &m.mail_},
      {"dns", &m.dns_},
  }};
  for (const auto& [name, slot] : stores) {
    auto store = openDB(dir, name);
    if (!store) {
      // Closes the stores opened so far, in the order they were opened.
      (void)m.Close();
      return core::Fail("open {} db: {}", name, store.error());
    }
    *slot = std::move(*store);
  }
  return m;
}

Manager::~Manager() { (void)Close(); }

core::Status Manager::MigrateAll() {
  using Run = std::function<core::Status(DB&)>;
  auto list = [](const StatementList& statements) {
    return Run([&statements](DB& store) { return migrate(store, statements); });
  };
  struct Step {
    DB& store;
    Run run;
    std::string_view failure;
  };
  // Patches of a table run before the list that creates it: a rebuilt table
  // loses its indexes and the list re-creates them. The Mail list runs
  // first, so that its patches always find their tables.
  const Step steps[] = {
      {System(), patchInstallerTables, "patch installer tables"},
      {System(), patchUsersMissingColumns, "patch user tables"},
      {System(), list(systemStatements()), "migrate system"},
      {Web(), patchDomainsMissingColumns, "patch web tables"},
      {Web(), list(webSchema()), "migrate web"},
      {Database(), patchDatabaseTables, "patch databases"},
      {Database(), list(databaseSchema()), "migrate database"},
      {Mail(), list(mailSchema()), "migrate mail"},
      {Mail(), patchMailboxColumns, "patch mail"},
      {Mail(), patchMailDomainOwnership, "patch mail ownership"},
      {Mail(), list(mailControlSchema()), "migrate mail control"},
      {DNS(), list(dnsSchema()), "migrate dns"},
  };
  for (const Step& step : steps) {
    if (auto st = step.run(step.store); !st) return core::Fail("{}: {}", step.failure, st.error());
  }
  return core::Ok();
}

core::Status Manager::Close() {
  core::Status first = core::Ok();
  for (DB* store : {system_.get(), web_.get(), database_.get(), mail_.get(), dns_.get()}) {
    if (store == nullptr) continue;
    if (auto st = store->Close(); !st && first) first = st;
  }
  return first;
}

}  // namespace yolvanex::db
