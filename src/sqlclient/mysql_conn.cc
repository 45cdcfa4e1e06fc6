// MariaDB and MySQL through Connector/C's non-blocking calls: every wait for
// the server is a poll that the caller's context can end. An ended statement
// is killed on the server through a second, short connection.

#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>

#include "sqlclient/answer_value.h"
#include "sqlclient/engines.h"
#include "sqlclient/wait.h"

namespace yolvanex::sqlclient {
namespace {

// Reads the error of the last call on `m`, so it must be built before another call on that handle
// replaces it. A missing table reads like Error 1146 (42S02): Table 'a.b' doesn't exist.
Error ServerError(MYSQL* m) {
  return core::Errorf("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

void SetTimeouts(MYSQL* m, const MySQLSettings& s, unsigned connect_s) {
  unsigned read = s.read_timeout_s, write = s.write_timeout_s, off = 0;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write);
  // Set explicitly: the client library's own default must never let a
  // server ask for a file of this host.
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &off);
  // Quote's mysql_real_escape_string escapes by the connection's character set, so this has to be
  // set before connecting.
  mysql_options(m, MYSQL_SET_CHARSET_NAME, s.charset.c_str());
}

struct Endpoint {
  std::string host;
  unsigned port = 0;
  std::string socket;
};

// A net of "unix" makes addr a socket path, which the client library uses when the host is
// localhost; any other net makes it a host and port. Failures carry kInvalid and come before any
// connection is tried.
Result<Endpoint> EndpointOf(const MySQLSettings& s) {
  Endpoint e;
  if (s.net == "unix") {
    e.host = "localhost";
    e.socket = s.addr;
    return e;
  }
  auto hp = splitDatabaseHost(s.addr);
  if (!hp) return core::Fail(Error(hp.error().message(), core::ErrorKind::kInvalid));
  e.host = hp->first;
  auto [ptr, ec] =
      std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), e.port);
  // from_chars stops at the first non-digit, so 3306x parses to 3306 with ptr one short of the
  // end; only a port consumed whole passes.
  if (ec != std::errc() || ptr != hp->second.data() + hp->second.size()) {
    return core::Fail(Error("invalid database host", core::ErrorKind::kInvalid));
  }
  return e;
}

// Turns one field, sent as text, into a Value by its column type. The length is needed because
// binary data may hold zero bytes. An empty field has length 0 but a non-null pointer, which keeps
// it apart from NULL.
Value MySQLFieldValue(const MYSQL_FIELD& f, const char* data, unsigned long length) {
  if (data == nullptr) return nullptr;
  std::string_view text(data, length);
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && ptr == text.data() + text.size()) return v;
      return std::string(text);  // an unsigned value beyond int64
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return std::strtod(std::string(text).c_str(), nullptr);
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_BIT:
      // TEXT columns arrive under the same type codes as BLOB columns, so only the character set
      // tells text from bytes.
      if (f.charsetnr == 63) return db::Blob{std::string(text)};  // binary
      return std::string(text);
    default:
      // DECIMAL, dates and times, among others, stay text, so 0.10 keeps its last digit instead of
      // passing through a double.
      return std::string(text);
  }
}

// One session, driven through pairs of calls: _start returns 0 when finished or else the events it
// needs, Await waits for them, and _cont resumes with what happened until the status is 0. Output
// variables such as `ret` and `err` hold the result only then. A statement goes out through Send,
// its results are stored by StoreResults or streamed by StreamOne, and they must be read to the
// end before the handle takes another command.
class MySQLConn final : public Conn {
 public:
  MySQLConn(std::string engine, MySQLSettings settings, Endpoint endpoint)
      : Conn(std::move(engine)), settings_(std::move(settings)), endpoint_(std::move(endpoint)) {}
  ~MySQLConn() override {
    if (m_ != nullptr) {
      // mysql_close sends a farewell to the server; with the socket shut down first, it can't wait
      // on a server still busy with the ended call.
      if (broken_) ::shutdown(mysql_get_socket(m_), SHUT_RDWR);
      mysql_close(m_);
    }
  }

  Status Init() {
    m_ = mysql_init(nullptr);
    if (m_ == nullptr) return core::Fail(Error("mysql_init failed", core::ErrorKind::kInvalid));
    // The _start and _cont calls need this option set before the first of them; a null argument
    // keeps the library's default stack size.
    mysql_options(m_, MYSQL_OPT_NONBLOCK, nullptr);
    SetTimeouts(m_, settings_, settings_.connect_timeout_s);
    return core::Ok();
  }

  Status Connect(const Context& ctx) {
    DoneSignal done(ctx);
    MYSQL* ret = nullptr;
    // Exec relies on sending several statements in one text; ExecOne and Stream switch that off
    // around their own statement. CLIENT_MULTI_RESULTS lets a CALL return more than one result.
    unsigned long flags = CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
    int status = mysql_real_connect_start(
        &ret, m_, endpoint_.host.c_str(), settings_.user.c_str(), settings_.password.c_str(),
        settings_.dbname.empty() ? nullptr : settings_.dbname.c_str(), endpoint_.port,
        endpoint_.socket.empty() ? nullptr : endpoint_.socket.c_str(), flags);
    while (status != 0) {
      auto next = Await(done, status);
      if (!next) return core::Fail(next.error());
      status = mysql_real_connect_cont(&ret, m_, *next);
    }
    if (ret == nullptr) return core::Fail(ServerError(m_));
    thread_id_ = mysql_thread_id(m_);
    return core::Ok();
  }

  Status Ping(const Context& ctx) override {
    DoneSignal done(ctx);
    int err = 0;
    int status = mysql_ping_start(&err, m_);
    while (status != 0) {
      // A ping runs no statement, so there is nothing to kill; the context's end still marks the
      // connection broken.
      auto next = Await(done, status, /*kill_on_end=*/false);
      if (!next) return core::Fail(next.error());
      status = mysql_ping_cont(&err, m_, *next);
    }
    if (err != 0) return core::Fail(ServerError(m_));
    return core::Ok();
  }

  // Adds up the affected rows of statements that return none: an UPDATE of 3 rows, a SELECT and a
  // DELETE of 2 answer 5. If a later statement fails, the error replaces the count, although the
  // earlier ones have run.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql) override {
    int64_t affected = 0;
    auto st = Run(ctx, sql, [&](MYSQL_RES* res) {
      if (res == nullptr) {
        affected += static_cast<int64_t>(mysql_affected_rows(m_));
      }
    });
    if (!st) return core::Fail(st.error());
    return affected;
  }

  Result<int64_t> ExecOne(const Context& ctx, std::string_view sql) override {
    DoneSignal done(ctx);
    if (auto st = MultiStatements(done, false); !st) return core::Fail(st.error());
    int64_t affected = 0;
    auto st = Send(done, sql);
    if (st) {
      st = StoreResults(done, [&](MYSQL_RES* res) {
        if (res == nullptr) affected += static_cast<int64_t>(mysql_affected_rows(m_));
      });
    }
    // Switched back on even after a failed statement, since a later Exec may send several. The
    // statement's own error wins, and on a broken connection this call returns at once.
    if (auto on = MultiStatements(done, true); st && !on) st = on;
    if (!st) return core::Fail(st.error());
    return affected;
  }

  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     const std::vector<Value>& params) override {
    auto text = InterpolateParams(sql, params, [this](std::string_view s) { return Quote(s); });
    if (!text) return core::Fail(text.error());
    Rows out;
    bool first = true;
    auto st = Run(ctx, *text, [&](MYSQL_RES* res) {
      // Keeps the first result that has rows. Statements without rows before it are passed over,
      // and later results are still read and freed, so the connection is ready for its next
      // command.
      if (!first || res == nullptr) return;
      first = false;
      unsigned n = mysql_num_fields(res);
      MYSQL_FIELD* fields = mysql_fetch_fields(res);
      for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* lengths = mysql_fetch_lengths(res);
        std::vector<Value> values;
        values.reserve(n);
        for (unsigned i = 0; i < n; ++i)
          values.push_back(MySQLFieldValue(fields[i], row[i], lengths[i]));
        out.rows.push_back(std::move(values));
      }
    });
    if (!st) return core::Fail(st.error());
    return out;
  }

  Status Stream(const Context& ctx, std::string_view sql, const std::vector<Value>& params,
                const RowReader& reader) override {
    auto text = InterpolateParams(sql, params, [this](std::string_view s) { return Quote(s); });
    if (!text) return core::Fail(text.error());
    DoneSignal done(ctx);
    if (auto st = MultiStatements(done, false); !st) return st;
    auto st = StreamOne(done, *text, reader);
    if (auto on = MultiStatements(done, true); st && !on) return on;
    return st;
  }

  // Stream's work once the server takes one statement per call.
  Status StreamOne(DoneSignal& done, std::string_view text, const RowReader& reader) {
    if (auto st = Send(done, text); !st) return st;
    // The first result is read from the socket row by row, never stored.
    MYSQL_RES* res = mysql_use_result(m_);
    // Null means either a failure or a statement without rows; the field count tells them apart.
    // In the second case the reader still gets its columns call, with an empty list.
    if (res == nullptr) {
      if (mysql_field_count(m_) != 0) return core::Fail(ServerError(m_));
      reader.columns({});
      return NextResults(done, [](MYSQL_RES*) {});
    }
    auto st = StreamRows(done, res, reader);
    if (broken_) ::shutdown(mysql_get_socket(m_), SHUT_RDWR);  // nothing left to wait for
    if (!broken_) {
      // Freeing reads what is left of the result.
      int status = mysql_free_result_start(res);
      while (status != 0) {
        auto next = Await(done, status);
        if (!next) {
          ::shutdown(mysql_get_socket(m_), SHUT_RDWR);
          // The plain call would block while reading the rest; on a socket already shut down that
          // read ends at once.
          mysql_free_result(res);
          return core::Fail(next.error());
        }
        status = mysql_free_result_cont(res, *next);
      }
    } else {
      mysql_free_result(res);
    }
    if (!st) return st;
    return NextResults(done, [](MYSQL_RES*) {});
  }

  Status BeginReadOnly(const Context& ctx) override {
    return WithoutCount(Exec(ctx, "START TRANSACTION READ ONLY"));
  }
  Status Commit(const Context& ctx) override { return WithoutCount(Exec(ctx, "COMMIT")); }
  Status Rollback(const Context& ctx) override { return WithoutCount(Exec(ctx, "ROLLBACK")); }

 private:
  std::string Quote(std::string_view s) {
    // Escaping can double each byte and adds a terminating zero; the other two bytes are for the
    // quotes. For x'y the buffer is 9 bytes, the escaped x\'y gives n = 4, resize(5) cuts behind
    // it, and the closing quote completes 'x\'y'.
    std::string out(s.size() * 2 + 3, '\0');
    out[0] = '\'';
    unsigned long n = mysql_real_escape_string(m_, out.data() + 1, s.data(), s.size());
    out.resize(n + 1);
    out += '\'';
    return out;
  }

  // Waits for what `status` asks and answers the status to continue with;
  // on the context's end the statement is killed and the connection dropped.
  Result<int> Await(DoneSignal& done, int status, bool kill_on_end = true) {
    if (broken_) return core::Fail("sql: connection is broken");
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    std::optional<std::chrono::milliseconds> timeout;
    if (status & MYSQL_WAIT_TIMEOUT)
      timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(m_));
    short revents = 0;
    switch (done.Wait(mysql_get_socket(m_), events, timeout, &revents)) {
      case WaitOutcome::kTimeout:
        return MYSQL_WAIT_TIMEOUT;
      case WaitOutcome::kDone:
        // The suspended call is not resumed after this, and the flag is never cleared: later waits
        // fail at once and the destructor shuts the socket down before closing.
        broken_ = true;
        if (kill_on_end && thread_id_ != 0) KillRunningStatement();
        return core::Fail(done.Err());
      case WaitOutcome::kReady:
        break;
    }
    int next = 0;
    // A hang-up or socket error counts as readable, so that the library's next read meets it and
    // reports it as the call's own error.
    if (revents & (POLLIN | POLLHUP | POLLERR)) next |= MYSQL_WAIT_READ;
    if (revents & (POLLOUT | POLLERR)) next |= MYSQL_WAIT_WRITE;
    if (revents & POLLPRI) next |= MYSQL_WAIT_EXCEPT;
    return next;
  }

  // Best effort: a short connection of its own asks the server to end this
  // session's statement, so that no abandoned statement keeps running.
  void KillRunningStatement() {
    MYSQL* k = mysql_init(nullptr);
    if (k == nullptr) return;
    SetTimeouts(k, settings_, 2);
    unsigned two = 2;
    // Must follow SetTimeouts, which has just set the configured limits. These calls block and the
    // caller's context has already ended, so two seconds keep the delay short.
    mysql_options(k, MYSQL_OPT_READ_TIMEOUT, &two);
    mysql_options(k, MYSQL_OPT_WRITE_TIMEOUT, &two);
    if (mysql_real_connect(k, endpoint_.host.c_str(), settings_.user.c_str(),
                           settings_.password.c_str(), nullptr, endpoint_.port,
                           endpoint_.socket.empty() ? nullptr : endpoint_.socket.c_str(), 0)) {
      std::string kill = "KILL QUERY " + std::to_string(thread_id_);
      mysql_real_query(k, kill.data(), kill.size());
    }
    mysql_close(k);
  }

  // Lets the server take several statements in one call, or not: user
  // statements run with it off, whatever the guard made of their text.
  Status MultiStatements(DoneSignal& done, bool on) {
    if (broken_) return core::Fail("sql: connection is broken");
    int ret = 0;
    int status = mysql_set_server_option_start(
        &ret, m_, on ? MYSQL_OPTION_MULTI_STATEMENTS_ON : MYSQL_OPTION_MULTI_STATEMENTS_OFF);
    while (status != 0) {
      auto next = Await(done, status);
      if (!next) return core::Fail(next.error());
      status = mysql_set_server_option_cont(&ret, m_, *next);
    }
    if (ret != 0) return core::Fail(ServerError(m_));
    return core::Ok();
  }

  // Sends `sql`; its results are then waiting to be read.
  Status Send(DoneSignal& done, std::string_view sql) {
    int err = 0;
    int status = mysql_real_query_start(&err, m_, sql.data(), sql.size());
    while (status != 0) {
      auto next = Await(done, status);
      if (!next) return core::Fail(next.error());
      status = mysql_real_query_cont(&err, m_, *next);
    }
    if (err != 0) return core::Fail(ServerError(m_));
    return core::Ok();
  }

  // Hands the rows of a result opened with mysql_use_result to `reader`
  // until it declines one.
  Status StreamRows(DoneSignal& done, MYSQL_RES* res, const RowReader& reader) {
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<std::string> columns;
    for (unsigned i = 0; i < n; ++i) columns.emplace_back(fields[i].name);
    reader.columns(std::move(columns));
    for (;;) {
      MYSQL_ROW row = nullptr;
      int status = mysql_fetch_row_start(&row, res);
      while (status != 0) {
        auto next = Await(done, status);
        if (!next) return core::Fail(next.error());
        status = mysql_fetch_row_cont(&row, res, *next);
      }
      // A null row means the end of the result or an error midway; the error number tells which.
      if (row == nullptr) {
        if (mysql_errno(m_) != 0) return core::Fail(ServerError(m_));
        return core::Ok();
      }
      unsigned long* lengths = mysql_fetch_lengths(res);
      core::Json values = core::Json::array();
      for (unsigned i = 0; i < n; ++i) {
        values.push_back(AnswerValue(MySQLFieldValue(fields[i], row[i], lengths[i])));
      }
      if (!reader.row(std::move(values))) return core::Ok();
    }
  }

  // Sends `sql` and hands every result (nullptr for a statement without
  // rows) to `each`, stopping at the first failing statement.
  template <typename Each>
  Status Run(const Context& ctx, std::string_view sql, Each&& each) {
    DoneSignal done(ctx);
    if (auto st = Send(done, sql); !st) return st;
    return StoreResults(done, each);
  }

  // Stores and hands on the results after the current one.
  template <typename Each>
  Status NextResults(DoneSignal& done, Each&& each) {
    auto more = NextResult(done);
    if (!more) return core::Fail(more.error());
    return *more ? StoreResults(done, each) : core::Ok();
  }

  // Moves to the next result; false when there is none.
  Result<bool> NextResult(DoneSignal& done) {
    if (!mysql_more_results(m_)) return false;
    int err = 0;
    int status = mysql_next_result_start(&err, m_);
    while (status != 0) {
      auto next = Await(done, status);
      if (!next) return core::Fail(next.error());
      status = mysql_next_result_cont(&err, m_, *next);
    }
    // mysql_next_result answers 0 for another result, -1 for none and a positive number for a
    // failed statement.
    if (err > 0) return core::Fail(ServerError(m_));
    return err == 0;
  }

  // Stores the current result and every one after it, each handed to
  // `each`.
  template <typename Each>
  Status StoreResults(DoneSignal& done, Each&& each) {
    for (;;) {
      MYSQL_RES* res = nullptr;
      int status = mysql_store_result_start(&res, m_);
      while (status != 0) {
        auto next = Await(done, status);
        if (!next) return core::Fail(next.error());
        status = mysql_store_result_cont(&res, m_, *next);
      }
      // Null with a field count of 0 is a statement without rows; with columns it means the rows
      // could not be stored.
      if (res == nullptr && mysql_field_count(m_) != 0) return core::Fail(ServerError(m_));
      // Must run before NextResult, because mysql_affected_rows speaks of the current statement.
      // `res` is freed right after, so `each` has to copy what it keeps.
      each(res);
      if (res != nullptr) mysql_free_result(res);
      auto more = NextResult(done);
      if (!more) return core::Fail(more.error());
      if (!*more) return core::Ok();
    }
  }

  MySQLSettings settings_;
  Endpoint endpoint_;
  MYSQL* m_ = nullptr;
  // The server's id for this session, which KILL QUERY names. It is 0 until Connect succeeds, so a
  // connect that the context ends sends no kill.
  unsigned long thread_id_ = 0;
  bool broken_ = false;
};

}  // namespace

// Init must come before Connect, and a failure of either destroys `conn`, which closes the handle.
// The address is parsed first, so a malformed one costs no connection attempt.
Result<std::unique_ptr<Conn>> OpenMySQL(const core::Context& ctx, std::string engine,
                                        const MySQLSettings& settings) {
  auto endpoint = EndpointOf(settings);
  if (!endpoint) return core::Fail(endpoint.error());
  auto conn = std::make_unique<MySQLConn>(std::move(engine), settings, std::move(*endpoint));
  if (auto st = conn->Init(); !st) return core::Fail(st.error());
  if (auto st = conn->Connect(ctx); !st) return core::Fail(st.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace yolvanex::sqlclient
