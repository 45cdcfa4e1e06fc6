#pragma once

// What SQLite is told once per process, before its first connection opens.

namespace yolvanex::db::internal {

// Turns off SQLite's allocation statistics and gives it mutexes that spin
// briefly before they sleep. Safe to call from any thread, any number of
// times; only the first call before SQLite initialises has an effect.
void PrepareSQLiteProcess();

}  // namespace yolvanex::db::internal
