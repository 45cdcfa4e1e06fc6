#pragma once

// The installation worker's one connection to the System store. The step's
// log callback and the heartbeat task share it, so every statement takes
// the connection's lock. Statements run under the worker's context: once it
// is cancelled they fail at once, and one running at that moment (or
// waiting for the store's write lock) is interrupted.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/db.h"

namespace yolvanex::cmd {

class WorkerStore {
 public:
  // Takes the store's connection for as long as the worker runs; log rows
  // go to the job `job_id`.
  static core::Result<std::unique_ptr<WorkerStore>> Open(std::unique_ptr<db::DB> store,
                                                         core::Context ctx, int64_t job_id);
  WorkerStore(const WorkerStore&) = delete;
  WorkerStore& operator=(const WorkerStore&) = delete;
  ~WorkerStore();

  // Runs one statement. A failure is reported as "install-worker: " and its
  // diagnostic on standard error, and as a "warn" line of the job's log;
  // the worker then goes on as if the statement had run.
  void Exec(std::string_view tag, std::string_view sql, const std::vector<db::Value>& args);

  // Appends one line to the job's log (an empty line as one blank, at most
  // 8192 bytes of it); a failure is lost.
  void AppendLog(std::string_view level, std::string_view line);

 private:
  struct Interrupter;
  WorkerStore(std::unique_ptr<db::DB> store, db::Lease lease, core::Context ctx, int64_t job_id);

  core::Status ExecLocked(std::string_view sql, const std::vector<db::Value>& args);
  void AppendLogLocked(std::string_view level, std::string_view line);
  // The busy handler: waits for the write lock up to 5000 ms, as the store's
  // busy timeout does, but no longer than the context runs.
  static int WaitWhileBusy(void* self, int attempts);

  std::mutex mu_;  // one statement at a time on the connection
  std::unique_ptr<db::DB> store_;
  db::Lease conn_;
  core::Context ctx_;
  int64_t job_id_;
  std::shared_ptr<Interrupter> interrupter_;
  uint64_t interrupt_hook_ = 0;
};

}  // namespace yolvanex::cmd
