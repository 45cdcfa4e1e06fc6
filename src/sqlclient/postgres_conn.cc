// PostgreSQL through libpq's asynchronous calls: connecting with
// PQconnectPoll and statements with PQsendQuery[Params], every wait a poll
// that the caller's context can end; an ended statement is cancelled on the
// server with PQcancel.

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "sqlclient/answer_value.h"
#include "sqlclient/engines.h"
#include "sqlclient/wait.h"

namespace yolvanex::sqlclient {
namespace {

// The connect_timeout every connection string of the panel carries.
constexpr std::chrono::seconds kConnectTimeout{5};

// Type oids of the built-in types read as numbers or bytes.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184;

std::string TrimmedMessage(const char* text) {
  std::string s = text == nullptr ? "" : text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Error ServerText(const char* text) { return Error(TrimmedMessage(text)); }

Value PostgresFieldValue(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return nullptr;
  const char* data = PQgetvalue(res, row, col);
  std::string_view text(data, PQgetlength(res, row, col));
  switch (PQftype(res, col)) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && ptr == text.data() + text.size()) return v;
      return std::string(text);
    }
    case kFloat4:
    case kFloat8:
      return std::strtod(data, nullptr);
    case kBool:
      return int64_t{text == "t" ? 1 : 0};
    case kBytea: {
      size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(data), &n);
      if (raw == nullptr) return std::string(text);
      db::Blob out{std::string(reinterpret_cast<char*>(raw), n)};
      PQfreemem(raw);
      return out;
    }
    default:
      return std::string(text);
  }
}

// A value as answers show it: booleans stay booleans, dates and timestamps
// are RFC 3339, everything else follows PostgresFieldValue.
core::Json AnswerField(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return nullptr;
  std::string_view text(PQgetvalue(res, row, col), PQgetlength(res, row, col));
  switch (PQftype(res, col)) {
    case kBool:
      return text == "t";
    case kDate:
      return PostgresTimeRFC3339(text, /*date_only=*/true, /*zoned=*/false);
    case kTimestamp:
      return PostgresTimeRFC3339(text, false, /*zoned=*/false);
    case kTimestamptz:
      return PostgresTimeRFC3339(text, false, /*zoned=*/true);
    default:
      return AnswerValue(PostgresFieldValue(res, row, col));
  }
}

class PostgresConn final : public Conn {
 public:
  PostgresConn() : Conn("postgresql") {}
  ~PostgresConn() override {
    if (pg_ != nullptr) PQfinish(pg_);
  }

  Status Connect(const Context& ctx, const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err);
    if (parsed == nullptr) {
      if (err != nullptr) PQfreemem(err);
      return core::Fail(Error("invalid connection string", core::ErrorKind::kInvalid));
    }
    PQconninfoFree(parsed);
    pg_ = PQconnectStart(conninfo.c_str());
    if (pg_ == nullptr) return core::Fail(Error("out of memory", core::ErrorKind::kInvalid));
    if (PQstatus(pg_) == CONNECTION_BAD) return core::Fail(ServerText(PQerrorMessage(pg_)));
    DoneSignal done(ctx);
    // libpq leaves connect_timeout to the caller when it is polled.
    auto give_up = std::chrono::steady_clock::now() + kConnectTimeout;
    PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
    for (;;) {
      if (poll_status == PGRES_POLLING_OK) break;
      if (poll_status == PGRES_POLLING_FAILED) return core::Fail(ServerText(PQerrorMessage(pg_)));
      short events = poll_status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      switch (done.Wait(PQsocket(pg_), events, std::max(left, std::chrono::milliseconds(0)))) {
        case WaitOutcome::kDone:
          return core::Fail(done.Err());
        case WaitOutcome::kTimeout:
          return core::Fail("timeout expired");
        case WaitOutcome::kReady:
          break;
      }
      poll_status = PQconnectPoll(pg_);
    }
    PQsetnonblocking(pg_, 1);
    return core::Ok();
  }

  Status Ping(const Context& ctx) override { return WithoutCount(Exec(ctx, "SELECT 1")); }

  // Computed by libpq alone: naming the method keeps it from asking the
  // server for password_encryption first.
  Result<std::string> PasswordVerifier(std::string_view role, std::string_view password) override {
    if (pg_ == nullptr) return core::Fail("password verifier: connection closed");
    const std::string user(role), text(password);
    char* verifier = PQencryptPasswordConn(pg_, text.c_str(), user.c_str(), "scram-sha-256");
    if (verifier == nullptr)
      return core::Fail("password verifier: {}", TrimmedMessage(PQerrorMessage(pg_)));
    std::string out(verifier);
    PQfreemem(verifier);
    return out;
  }

  Result<int64_t> Exec(const Context& ctx, std::string_view sql) override {
    if (pg_ == nullptr) return core::Fail("sql: connection is closed");
    std::string text(sql);
    if (!PQsendQuery(pg_, text.c_str())) return core::Fail(ServerText(PQerrorMessage(pg_)));
    int64_t affected = 0;
    auto st = Collect(ctx, [&](PGresult* res) {
      const char* n = PQcmdTuples(res);
      if (n != nullptr && *n != '\0') affected += std::strtoll(n, nullptr, 10);
    });
    if (!st) return core::Fail(st.error());
    return affected;
  }

  Result<int64_t> ExecOne(const Context& ctx, std::string_view sql) override {
    // The extended protocol refuses a text of several statements.
    if (auto st = Send(sql, {}); !st) return core::Fail(st.error());
    int64_t affected = 0;
    auto st = Collect(ctx, [&](PGresult* res) {
      const char* n = PQcmdTuples(res);
      if (n != nullptr && *n != '\0') affected += std::strtoll(n, nullptr, 10);
    });
    if (!st) return core::Fail(st.error());
    return affected;
  }

  Result<Rows> Query(const Context& ctx, std::string_view sql,
                     const std::vector<Value>& params) override {
    if (auto st = Send(sql, params); !st) return core::Fail(st.error());
    Rows out;
    auto st = Collect(ctx, [&](PGresult* res) {
      if (PQresultStatus(res) == PGRES_TUPLES_OK) CopyRows(res, out);
    });
    if (!st) return core::Fail(st.error());
    return out;
  }

  Status Stream(const Context& ctx, std::string_view sql, const std::vector<Value>& params,
                const RowReader& reader) override {
    if (auto st = Send(sql, params); !st) return st;
    // One result per row, so that no more than one row is held at a time.
    PQsetSingleRowMode(pg_);
    bool described = false;
    bool reading = true;
    return Collect(ctx, [&](PGresult* res) {
      ExecStatusType status = PQresultStatus(res);
      if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK) return;
      int cols = PQnfields(res);
      if (!described) {
        described = true;
        std::vector<std::string> columns;
        for (int c = 0; c < cols; ++c) columns.emplace_back(PQfname(res, c));
        reader.columns(std::move(columns));
      }
      for (int r = 0; reading && r < PQntuples(res); ++r) {
        core::Json row = core::Json::array();
        for (int c = 0; c < cols; ++c) row.push_back(AnswerField(res, r, c));
        reading = reader.row(std::move(row));
      }
    });
  }

  // A pipeline: the statements and one sync point go out together, and the
  // server answers them in order, each statement's results ended by a null
  // result, then the sync's. A statement after a failed one comes back
  // aborted.
  Result<std::vector<Rows>> Batch(const Context& ctx, const std::vector<Statement>& batch,
                                  size_t* failed) override {
    if (pg_ == nullptr) return core::Fail("sql: connection is closed");
    if (!PQenterPipelineMode(pg_)) return core::Fail(ServerText(PQerrorMessage(pg_)));
    for (const Statement& statement : batch) {
      // What was queued before cannot be taken back: the connection goes.
      if (auto st = Send(statement.sql, statement.params); !st) return Drop(st.error());
    }
    if (!PQpipelineSync(pg_)) return Drop(ServerText(PQerrorMessage(pg_)));
    std::vector<Rows> out(batch.size());
    std::optional<Error> failure;
    size_t at = 0;
    bool synced = false;
    DoneSignal done(ctx);
    while (!synced) {
      if (auto st = AwaitResult(done); !st) return core::Fail(st.error());
      PGresult* res = PQgetResult(pg_);
      if (res == nullptr) {
        ++at;  // the end of one statement's results
        continue;
      }
      switch (PQresultStatus(res)) {
        case PGRES_PIPELINE_SYNC:
          synced = true;
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_BAD_RESPONSE:
          if (!failure) {
            failure = Error(TrimmedMessage(PQresultErrorMessage(res)));
            if (failed != nullptr) *failed = at;
          }
          break;
        case PGRES_TUPLES_OK:
          if (at < out.size()) CopyRows(res, out[at]);
          break;
        default:
          break;
      }
      PQclear(res);
    }
    if (!PQexitPipelineMode(pg_)) return Drop(ServerText(PQerrorMessage(pg_)));
    if (failure) return core::Fail(*failure);
    return out;
  }

  // A session the server ended (shut down, terminated, idle too long) has
  // left its last words on the socket, and the socket readable.
  bool Reusable() const override {
    if (pg_ == nullptr || PQstatus(pg_) != CONNECTION_OK ||
        PQtransactionStatus(pg_) != PQTRANS_IDLE) {
      return false;
    }
    pollfd p{.fd = PQsocket(pg_), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 0;
  }

  Status BeginReadOnly(const Context& ctx) override {
    return WithoutCount(Exec(ctx, "BEGIN TRANSACTION READ ONLY"));
  }
  Status Commit(const Context& ctx) override { return WithoutCount(Exec(ctx, "COMMIT")); }
  Status Rollback(const Context& ctx) override { return WithoutCount(Exec(ctx, "ROLLBACK")); }

 private:
  // Sends one statement with its parameters in text form (bytes in binary
  // form, unescaped).
  Status Send(std::string_view sql, const std::vector<Value>& params) {
    if (pg_ == nullptr) return core::Fail("sql: connection is closed");
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<int> lengths(params.size(), 0), formats(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      if (std::holds_alternative<std::nullptr_t>(v)) continue;
      if (auto* n = std::get_if<int64_t>(&v)) texts[i] = std::to_string(*n);
      if (auto* d = std::get_if<double>(&v)) texts[i] = fmt::format("{}", *d);
      if (auto* s = std::get_if<std::string>(&v)) texts[i] = *s;
      if (auto* b = std::get_if<db::Blob>(&v)) {
        texts[i] = b->bytes;
        formats[i] = 1;
      }
      values[i] = texts[i].data();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    std::string text(sql);
    if (!PQsendQueryParams(pg_, text.c_str(), static_cast<int>(params.size()), nullptr,
                           values.data(), lengths.data(), formats.data(), 0)) {
      return core::Fail(ServerText(PQerrorMessage(pg_)));
    }
    return core::Ok();
  }

  // Reads every result of the sent query, handing each to `each`; the first
  // failed statement's error is answered after the rest was drained.
  template <typename Each>
  Status Collect(const Context& ctx, Each&& each) {
    DoneSignal done(ctx);
    std::optional<Error> failure;
    for (;;) {
      if (auto st = AwaitResult(done); !st) return st;
      PGresult* res = PQgetResult(pg_);
      if (res == nullptr) break;
      ExecStatusType status = PQresultStatus(res);
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
        if (!failure) failure = Error(TrimmedMessage(PQresultErrorMessage(res)));
      } else if (!failure) {
        each(res);
      }
      PQclear(res);
    }
    if (failure) return core::Fail(*failure);
    return core::Ok();
  }

  // Sends what is still buffered and waits until the next result can be
  // taken without blocking, or the context ends (the connection is then
  // abandoned).
  Status AwaitResult(DoneSignal& done) {
    while (PQflush(pg_) == 1) {
      if (done.Wait(PQsocket(pg_), POLLOUT | POLLIN, std::nullopt) == WaitOutcome::kDone) {
        return Abandon(done);
      }
      PQconsumeInput(pg_);
    }
    while (PQisBusy(pg_)) {
      if (done.Wait(PQsocket(pg_), POLLIN, std::nullopt) == WaitOutcome::kDone) {
        return Abandon(done);
      }
      if (!PQconsumeInput(pg_)) return core::Fail(ServerText(PQerrorMessage(pg_)));
    }
    return core::Ok();
  }

  static void CopyRows(const PGresult* res, Rows& out) {
    int cols = PQnfields(res);
    for (int c = 0; c < cols; ++c) out.columns.emplace_back(PQfname(res, c));
    int rows = PQntuples(res);
    for (int r = 0; r < rows; ++r) {
      std::vector<Value> row;
      row.reserve(cols);
      for (int c = 0; c < cols; ++c) row.push_back(PostgresFieldValue(res, r, c));
      out.rows.push_back(std::move(row));
    }
  }

  // Closes a connection left in a state no further statement can rely on.
  std::unexpected<Error> Drop(Error err) {
    PQfinish(pg_);
    pg_ = nullptr;
    return core::Fail(std::move(err));
  }

  // Cancels the running statement on the server and drops the connection.
  Status Abandon(DoneSignal& done) {
    if (PGcancel* cancel = PQgetCancel(pg_)) {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    }
    PQfinish(pg_);
    pg_ = nullptr;
    return core::Fail(done.Err());
  }

  PGconn* pg_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenPostgres(const core::Context& ctx, const std::string& conninfo) {
  auto conn = std::make_unique<PostgresConn>();
  if (auto st = conn->Connect(ctx, conninfo); !st) return core::Fail(st.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace yolvanex::sqlclient
