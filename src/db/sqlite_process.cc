#include "db/sqlite_process.h"

#include <pthread.h>
#include <sqlite3.h>

#include <new>

// SQLite's own mutex type is opaque to its callers: a replacement
// implementation defines it.
struct sqlite3_mutex {
  pthread_mutex_t mutex;
  bool is_static;
};

namespace yolvanex::db::internal {
namespace {

// Every connection to one database file in this process shares the file's
// WAL index, and each read transaction locks and unlocks its read mark
// under one mutex of that index. It is held briefly, but under a signed-in
// load an eighth of the daemon's time went to putting its waiters to sleep
// and waking them again. An adaptive mutex spins a little first, so a
// waiter usually gets it without a system call.
sqlite3_mutex g_static_mutexes[SQLITE_MUTEX_STATIC_VFS3 - SQLITE_MUTEX_STATIC_MAIN + 1] = {
#define YOL_STATIC_MUTEX \
  { PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP, true }
    YOL_STATIC_MUTEX, YOL_STATIC_MUTEX, YOL_STATIC_MUTEX, YOL_STATIC_MUTEX,
    YOL_STATIC_MUTEX, YOL_STATIC_MUTEX, YOL_STATIC_MUTEX, YOL_STATIC_MUTEX,
    YOL_STATIC_MUTEX, YOL_STATIC_MUTEX, YOL_STATIC_MUTEX, YOL_STATIC_MUTEX,
#undef YOL_STATIC_MUTEX
};

int MutexInit() { return SQLITE_OK; }
int MutexEnd() { return SQLITE_OK; }

sqlite3_mutex* MutexAlloc(int kind) {
  if (kind != SQLITE_MUTEX_FAST && kind != SQLITE_MUTEX_RECURSIVE) {
    if (kind < SQLITE_MUTEX_STATIC_MAIN || kind > SQLITE_MUTEX_STATIC_VFS3) return nullptr;
    return &g_static_mutexes[kind - SQLITE_MUTEX_STATIC_MAIN];
  }
  auto* m = new (std::nothrow) sqlite3_mutex{};
  if (m == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(
      &attr, kind == SQLITE_MUTEX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ADAPTIVE_NP);
  const int rc = pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

void MutexFree(sqlite3_mutex* m) {
  if (m == nullptr || m->is_static) return;
  pthread_mutex_destroy(&m->mutex);
  delete m;
}

void MutexEnter(sqlite3_mutex* m) { pthread_mutex_lock(&m->mutex); }
int MutexTry(sqlite3_mutex* m) {
  return pthread_mutex_trylock(&m->mutex) == 0 ? SQLITE_OK : SQLITE_BUSY;
}
void MutexLeave(sqlite3_mutex* m) { pthread_mutex_unlock(&m->mutex); }

// Only SQLite's debugging builds ask, inside their assertions; like its own
// release implementation, these claim nothing they cannot know.
int MutexHeld(sqlite3_mutex*) { return 1; }
int MutexNotheld(sqlite3_mutex*) { return 1; }

const sqlite3_mutex_methods kAdaptiveMutexes = {
    MutexInit, MutexEnd,   MutexAlloc, MutexFree,    MutexEnter,
    MutexTry,  MutexLeave, MutexHeld,  MutexNotheld,
};

}  // namespace

void PrepareSQLiteProcess() {
  static const bool done = [] {
    // SQLite counts every allocation under one process-wide mutex unless
    // told not to; nothing here reads those counters.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MUTEX, &kAdaptiveMutexes);
    return true;
  }();
  (void)done;
}

}  // namespace yolvanex::db::internal
