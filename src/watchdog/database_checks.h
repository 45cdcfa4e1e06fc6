#pragma once

// The database family: the integrity of the panel's own five stores, with an
// automatic repair of a corrupt one, and the host's MariaDB server (a restart
// when it stops answering, and an end to connections idle or stuck too long).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/db.h"
#include "watchdog/status.h"

namespace yolvanex::watchdog {

class Watchdog;

// How far the repair got, and its failure.
struct RepairOutcome {
  std::string step;
  core::Status status = core::Ok();
};
// Rebuilds the indexes, copies the content into `<file>.repaired`, checks
// that copy and copies it into the open store through the engine's backup,
// so every pooled connection sees it at once. The corrupt original (with its
// -wal) is kept beside it as `<file>.corrupt-<UTC time>`.
RepairOutcome repairSQLite(db::DB& store, std::string_view name);

// The path of the store's database file: the default store directory's file
// when it exists, else what the store itself reports.
std::string sqliteFileOf(db::DB& store, std::string_view name);

std::vector<Event> checkMariaDB(Watchdog& w, const core::Context& ctx);

// The ids of the connections to end in a `SHOW PROCESSLIST` listing (tab
// separated, header first): client connections sleeping over 300 s, or
// locked or waiting over 60 s. The server's own threads are never ended.
std::vector<int64_t> processListKillIDs(std::string_view text);

}  // namespace yolvanex::watchdog
