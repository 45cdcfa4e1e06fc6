/*
 * Limits login attempts per client address, per account name and for the whole panel, and keeps a
 * history of them. Both uses go through admitLogin: in challenge mode it tells the browser whether
 * a proof of work is due and hands out a token, otherwise it decides whether an attempt may go on
 * and counts it, without looking at the password. Counters, open challenges and history are
 * database rows, and one admission changes them in a single transaction. The shared loginSecurity
 * state only paces the cleanup and the failure log.
 */
#include "handlers/login_security.h"

#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include "auth/client_ip.h"
#include "auth/identity.h"
#include "auth/password.h"
#include "auth/session.h"
#include "auth/token.h"
#include "core/gotext.h"
#include "db/sqlite.h"
#include "handlers/auth_handlers.h"
#include "handlers/common.h"
#include "http/query.h"
#include "server/request_log.h"

namespace yolvanex::handlers {
namespace {

// Has no "ip:" or "account:" prefix, so it can't meet an address or account key in the same table.
constexpr std::string_view kGlobalKey = "global";
// A challenge request carries only a name and perhaps an old proof.
constexpr size_t kChallengeBodyLimit = 2048;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string AddressKey(const http::Request& r) {
  return "ip:" + auth::SessionHash(auth::LoginIPScope(auth::ClientIP(r)));
}

// Lower-cased first, so "Admin" and "admin" share one counter.
std::string LoginAccountKey(std::string_view login_name) {
  return "account:" + auth::SessionHash(core::ToLowerASCII(login_name));
}

// One row of login_limits, with times in Unix seconds. Requests count admissions, challenge
// requests included; attempts count only logins that were let through. A block is separate from
// the window and outlasts its restart.
struct Window {
  int64_t window_start = 0;
  int64_t requests = 0;
  int64_t attempts = 0;
  int64_t blocked_until = 0;
};

// Counts one admission under `key` (count 1) or only touches it (count 0),
// restarting a window that has run out, and returns the row after the change.
core::Result<Window> StepWindow(db::Tx& tx, std::string_view key, int64_t now, int64_t count) {
  Window w;
  // The CASE expressions all see the row as it was before the update, so setting window_start
  // doesn't disturb the other two. With a window of 600 seconds, one begun at 1000 still counts at
  // 1599 and restarts at 1600. blocked_until is left alone, so a restart lifts no block.
  auto st =
      tx.QueryRow(
            "INSERT INTO login_limits (key, window_start, requests, attempts, "
            "blocked_until, updated_at) VALUES (?, ?, ?, 0, 0, ?) "
            "ON CONFLICT(key) DO UPDATE SET "
            "requests = CASE WHEN login_limits.window_start <= excluded.window_start - ? "
            "THEN excluded.requests ELSE login_limits.requests + excluded.requests END, "
            "attempts = CASE WHEN login_limits.window_start <= excluded.window_start - ? "
            "THEN 0 ELSE login_limits.attempts END, "
            "window_start = CASE WHEN login_limits.window_start <= "
            "excluded.window_start - ? THEN excluded.window_start "
            "ELSE login_limits.window_start END, "
            "updated_at = excluded.updated_at "
            "RETURNING window_start, requests, attempts, blocked_until",
            key, now, count, now, kLoginWindowSeconds, kLoginWindowSeconds, kLoginWindowSeconds)
          .Scan(w.window_start, w.requests, w.attempts, w.blocked_until);
  if (!st) return std::unexpected(st.error());
  return w;
}

// Writes through the caller's transaction, so the history row appears only if the counters are
// committed with it.
core::Status InsertHistory(db::Tx& tx, std::optional<int64_t> user_id, std::string_view name,
                           std::string_view ip, std::string_view user_agent,
                           std::string_view outcome, int64_t now) {
  auto done = tx.Exec(
      "INSERT INTO login_history (user_id, username, ip, user_agent, outcome, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      user_id, name, ip, user_agent, outcome, now);
  if (!done) return std::unexpected(done.error());
  return core::Ok();
}

// A retry_after above 0 is what marks a refusal for writeLoginDecision and LoginChallenge, so
// callers must pass at least 1.
LoginDecision RateLimited(int64_t retry_after) {
  return LoginDecision{.code = "rate_limited", .retry_after = retry_after};
}

}  // namespace

// The first three keys are always present; token, bits and expires_at appear only when a challenge
// was issued.
core::Json LoginDecision::ToJson() const {
  core::Json j = core::Json::object();
  j["code"] = code;
  j["challenge_required"] = challenge_required;
  j["retry_after"] = retry_after;
  if (!token.empty()) j["token"] = token;
  if (bits != 0) j["bits"] = bits;
  if (expires_at != 0) j["expires_at"] = expires_at;
  return j;
}

// Only for decisions that stop the login: without a waiting time the answer is 403 and asks for
// the proof, otherwise 429 with the wait in both header and body.
void writeLoginDecision(http::ResponseWriter& w, const LoginDecision& decision) {
  if (decision.retry_after < 1) {
    WriteJSON(w, 403, false, decision.ToJson(),
              "Complete the browser security check before trying again.");
    return;
  }
  w.Header().Set("Retry-After", std::to_string(decision.retry_after));
  WriteJSON(w, 429, false, decision.ToJson(),
            "Too many login attempts. Please wait before trying again.");
}

// The hashed password is random and dropped at once, so nobody holds one that matches. A failed
// hash is kept as well and isn't tried again while the process runs.
const std::string& dummyPasswordHash() {
  // A function-local static is made exactly once even under concurrent
  // first calls; later calls only read it.
  static const std::string hash = [] {
    auto made = auth::HashPassword(auth::GenerateSecureToken(32));
    return made ? *made : std::string();
  }();
  return hash;
}

std::string challengeScope(const http::Request& r, std::string_view login_name) {
  std::string text = auth::ClientIP(r);
  text.push_back('\0');
  text += core::ToLowerASCII(login_name);
  text.push_back('\0');
  text += auth::RequestOrigin(r);
  return auth::SessionHash(text);
}

// Accepts a nonce if SHA-256 of "token:nonce" begins with two zero bytes, that is 16 zero bits, or
// about 65536 tries on average. The bits value sent to the browser must agree with this. Whether
// the token was ever issued isn't checked here; admitLogin does that against the table.
bool validLoginProof(std::string_view token, std::string_view nonce) {
  if (token.size() != 64 || !std::ranges::all_of(token, IsHex)) return false;
  // Checked before hashing, so the hashed text is at most 64 + 1 + 12 bytes long.
  if (nonce.empty() || nonce.size() > 12 || !std::ranges::all_of(nonce, IsDigit)) return false;
  std::string text;
  text.reserve(token.size() + 1 + nonce.size());
  text.append(token).push_back(':');
  text.append(nonce);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return digest[0] == 0 && digest[1] == 0;
}

// The client chooses the length of this header, so the cut bounds what a history row can take.
std::string loginUserAgent(const http::Request& r) {
  const std::string& agent = r.header.Get("User-Agent");
  return agent.substr(0, std::min(agent.size(), kUserAgentLimit));
}

// Cleans up at most once per interval, driven by logins and under the mutex, so others wait
// meanwhile. The history is also capped by count: with a cap of 3 and ids 1 to 5, OFFSET 3 finds
// id 2, and ids 1 and 2 go; with too few rows the subquery is NULL and nothing goes. A limit row
// must be both idle and past its block, so cleaning never ends a block early.
void AuthHandler::maintainLoginSecurity() const {
  std::lock_guard lock(loginSecurity->mu);
  const int64_t now = clock->Now().unix_sec;
  if (loginSecurity->last_cleanup && now - *loginSecurity->last_cleanup < kLoginCleanupSeconds) {
    return;
  }
  db::DB& store = *SystemDB;
  if (!store.Exec("DELETE FROM login_history WHERE created_at < ?",
                  now - kLoginHistoryRetentionSeconds)) {
    // last_cleanup stays unset, so the next login tries again. Failures of the later deletes wait
    // for the next interval.
    return;
  }
  (void)store.Exec(
      "DELETE FROM login_history WHERE id <= "
      "(SELECT id FROM login_history ORDER BY id DESC LIMIT 1 OFFSET ?)",
      kLoginHistoryMaxRows);
  (void)store.Exec("DELETE FROM login_limits WHERE updated_at < ? AND blocked_until < ?",
                   now - kLoginIdleLimitSeconds, now);
  (void)store.Exec("DELETE FROM login_challenges WHERE expires_at <= ?", now);
  loginSecurity->last_cleanup = now;
}

void AuthHandler::refuseUnprotectedLogin(http::ResponseWriter& w, const http::Request& r,
                                         const core::Error& err) const {
  // Without this line a full disk or a broken store is a wall of 503s with
  // no reason anywhere; with it on every request a failing store would
  // flood the log.
  const int64_t now = clock->Now().unix_sec;
  int64_t last = loginSecurity->last_failure_logged.load();
  // The lowest value means nothing was logged yet and must be tested first, since subtracting it
  // would overflow. A clock set back also counts as due; otherwise the log would stay silent until
  // the time caught up.
  const bool due = last == std::numeric_limits<int64_t>::min() ||
                   now - last >= kLoginFailureLogSeconds || now < last;
  // Of several requests failing at once only the one that swaps in the new time logs.
  if (due && loginSecurity->last_failure_logged.compare_exchange_strong(last, now)) {
    server::RequestLogger(r).Error("auth.login_protection_failed", "error", err);
  }
  WriteError(w, 503, "login protection unavailable");
}

// Checks run from the address to the whole panel and the account, then to the challenge. A store
// failure gives an error instead of a decision, so that the caller can refuse the login.
core::Result<LoginDecision> AuthHandler::admitLogin(const http::Request& r, bool challenge_mode,
                                                    std::string_view login_name,
                                                    std::string_view /*password*/,
                                                    std::string_view challenge_token,
                                                    std::string_view challenge_nonce) const {
  if (SystemDB == nullptr) return core::Fail("login protection: no system store");
  maintainLoginSecurity();
  const int64_t now = clock->Now().unix_sec;
  const std::string address_key = AddressKey(r);
  const std::string account_key = LoginAccountKey(login_name);
  db::DB& store = *SystemDB;

  // Refusals that need no write: a blocked address scope, an overloaded panel.
  int64_t blocked_until = 0;
  auto read =
      store
          .QueryRowContext(r.context(), "SELECT blocked_until FROM login_limits WHERE key = ?",
                           address_key)
          .Scan(blocked_until);
  // No row only means that this address hasn't been counted yet; blocked_until then stays 0.
  if (!read && !read.error().Is(core::ErrorKind::kNoRows)) {
    return core::Fail("read address limit: {}", read.error());
  }
  // Returns before anything is counted, so trying again during a block neither extends it nor
  // fills the history.
  if (read && blocked_until > now) return RateLimited(blocked_until - now);

  Window global;
  read =
      store
          .QueryRowContext(
              r.context(),
              "SELECT window_start, requests, attempts FROM login_limits WHERE key = ?", kGlobalKey)
          .Scan(global.window_start, global.requests, global.attempts);
  if (!read && !read.error().Is(core::ErrorKind::kNoRows)) {
    return core::Fail("read global limit: {}", read.error());
  }
  if (!read) global = Window{};
  // Uses >= for requests because this one isn't counted yet, while the check inside the
  // transaction uses > after counting it. With a limit of 100, both refuse the 101st. A missing
  // row has window_start 0, far in the past, and passes.
  if (global.window_start > now - kLoginWindowSeconds &&
      (global.requests >= kLoginGlobalRequestLimit ||
       global.attempts >= kLoginGlobalAttemptLimit)) {
    return RateLimited(global.window_start + kLoginWindowSeconds - now);
  }

  auto tx = store.Begin(r.context());
  if (!tx) return core::Fail("begin login admission: {}", tx.error());

  LoginDecision decision;
  // Stays empty for decisions that leave no history row.
  std::string_view outcome;
  auto address = StepWindow(*tx, address_key, now, 1);
  if (!address) return core::Fail("count address: {}", address.error());
  // Checked again because another request may have set the block between the first read and this
  // transaction.
  if (address->blocked_until > now) {
    decision = RateLimited(address->blocked_until - now);
  } else if (address->requests > kLoginIPRequestLimit ||
             address->attempts >= kLoginIPAttemptLimit) {
    // The block is stored apart from the window and runs its full length from now, even if the
    // window ends sooner.
    auto blocked = tx->Exec("UPDATE login_limits SET blocked_until = ? WHERE key = ?",
                            now + kLoginBlockSeconds, address_key);
    if (!blocked) return core::Fail("block address: {}", blocked.error());
    decision = RateLimited(kLoginBlockSeconds);
    outcome = "blocked";
  } else {
    // Counted only once the address has passed, so a blocked address can't use up the limit shared
    // by all.
    auto counted_global = StepWindow(*tx, kGlobalKey, now, 1);
    if (!counted_global) return core::Fail("count global: {}", counted_global.error());
    // Count 0 adds no request but creates the row or restarts an old window. The attempts update
    // further down relies on that row.
    auto account = StepWindow(*tx, account_key, now, 0);
    if (!account) return core::Fail("count account: {}", account.error());
    const bool global_over = counted_global->attempts >= kLoginGlobalAttemptLimit ||
                             counted_global->requests > kLoginGlobalRequestLimit;
    if (global_over || account->attempts >= kLoginAccountAttemptLimit) {
      const Window& reason = global_over ? *counted_global : *account;
      // StepWindow has just restarted any window that ran out, so this is at least 1. With a
      // window of 600 seconds begun at 1000, the wait at 1200 is 400. An account over its limit
      // waits for the window's end; no block is stored for it.
      decision = RateLimited(reason.window_start + kLoginWindowSeconds - now);
      outcome = "blocked";
    } else {
      decision.challenge_required =
          address->attempts >= kLoginChallengeAfter || account->attempts >= kLoginChallengeAfter;
      const std::string scope = challengeScope(r, login_name);
      if (challenge_mode) {
        decision.code = "ready";
        if (decision.challenge_required) {
          decision.token = auth::GenerateSecureToken(32);
          decision.bits = kLoginChallengeBits;
          decision.expires_at = now + kLoginChallengeSeconds;
          // One open challenge per scope: a new one replaces the old, whose token stops working.
          auto stored = tx->Exec(
              "INSERT INTO login_challenges (scope, token, expires_at) VALUES (?, ?, ?) "
              "ON CONFLICT(scope) DO UPDATE SET token = excluded.token, "
              "expires_at = excluded.expires_at",
              scope, decision.token, decision.expires_at);
          if (!stored) return core::Fail("store challenge: {}", stored.error());
        }
      } else {
        bool may_go_on = !decision.challenge_required;
        // The proof is checked before the table is touched, so a wrong nonce doesn't use up the
        // token.
        if (!may_go_on && validLoginProof(challenge_token, challenge_nonce)) {
          // Checks and spends the token in one statement. A second use, a foreign scope or an
          // expired token deletes no row, and the login is asked for a new challenge.
          auto used = tx->Exec(
              "DELETE FROM login_challenges WHERE scope = ? AND token = ? AND expires_at > ?",
              scope, challenge_token, now);
          if (!used) return core::Fail("use challenge: {}", used.error());
          may_go_on = used->rows_affected == 1;
        }
        if (may_go_on) {
          // Counted before the outcome is known, so successful logins count as attempts too.
          for (const std::string_view key :
               {std::string_view(address_key), std::string_view(account_key), kGlobalKey}) {
            auto counted =
                tx->Exec("UPDATE login_limits SET attempts = attempts + 1 WHERE key = ?", key);
            if (!counted) return core::Fail("count attempt: {}", counted.error());
          }
          decision.code = "allowed";
        } else {
          // Carries no token: the browser has to fetch one by a request in challenge mode.
          decision.code = "challenge_required";
          outcome = "challenged";
        }
      }
    }
  }

  if (!outcome.empty()) {
    auto st = InsertHistory(*tx, std::nullopt, login_name, auth::ClientIP(r), loginUserAgent(r),
                            outcome, now);
    if (!st) return core::Fail("record login: {}", st.error());
  }
  // Refusals are committed too; otherwise their counts, a new block and the history row would be
  // lost.
  if (auto st = tx->Commit(); !st) return core::Fail("commit login admission: {}", st.error());
  return decision;
}

core::Status AuthHandler::recordLogin(const http::Request& r, std::string_view login_name,
                                      std::string_view outcome,
                                      std::optional<int64_t> user_id) const {
  if (SystemDB == nullptr) return core::Fail("record login: no system store");
  // Not tied to the request: a client that hangs up must not erase its trace.
  auto done = SystemDB->ExecContext(
      core::Context::Background(),
      "INSERT INTO login_history (user_id, username, ip, user_agent, outcome, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      user_id, login_name, auth::ClientIP(r), loginUserAgent(r), outcome, clock->Now().unix_sec);
  if (!done) return std::unexpected(done.error());
  return core::Ok();
}

// Gives nothing if the body can't be read within the limit or doesn't decode. Only the name is
// trimmed; the password stays as sent.
std::optional<LoginForm> readLoginForm(http::Request& r, size_t limit) {
  LoginForm form;
  auto body = http::ReadBody(r, limit);
  if (!body || !core::JsonFields()
                    .Bind("username", &form.username)
                    .Bind("password", &form.password)
                    .Bind("challenge_token", &form.challenge_token)
                    .Bind("challenge_nonce", &form.challenge_nonce)
                    .Decode(*body)) {
    return std::nullopt;
  }
  form.username = core::TrimSpace(form.username);
  return form;
}

void AuthHandler::LoginChallenge(http::ResponseWriter& w, http::Request& r) const {
  w.Header().Set("Cache-Control", "no-store");
  // Compared as sent: only the panel's own script asks for challenges.
  if (!r.tls || !auth::SameOrigin(r) ||
      !r.header.Get("Content-Type").starts_with("application/json")) {
    WriteError(w, 403, "same-origin HTTPS JSON required");
    return;
  }
  auto form = readLoginForm(r, kChallengeBodyLimit);
  if (!form) {
    WriteError(w, 400, "invalid request body");
    return;
  }
  // Measured in bytes and after trimming, so a name of blanks alone is refused as empty.
  if (form->username.empty() || form->username.size() > kLoginUsernameLimit) {
    WriteError(w, 400, "username is required");
    return;
  }
  auto decision = admitLogin(r, true, form->username, form->password, form->challenge_token,
                             form->challenge_nonce);
  if (!decision) {
    refuseUnprotectedLogin(w, r, decision.error());
    return;
  }
  // A decision without a wait is "ready" here, whether or not it holds a token. writeLoginDecision
  // would turn it into a 403.
  if (decision->retry_after <= 0) {
    WriteJSON(w, 200, true, decision->ToJson(), "");
    return;
  }
  writeLoginDecision(w, *decision);
}

// Lists entries newest first, one page per call. Only an admin can widen the list with scope=all;
// for others the parameter is ignored and they see their own rows.
void AuthHandler::LoginHistory(http::ResponseWriter& w, http::Request& r) const {
  const auto username = auth::UsernameFromContext(r);
  if (!username) {
    WriteError(w, 401, "unauthorized");
    return;
  }
  const bool is_admin = auth::RoleFromContext(r) == "admin";
  const http::Values query = r.Query();
  const bool all = is_admin && query.Get("scope") == "all";
  const int64_t before = IntQueryParam(r, "before", 0);
  const std::string outcome = query.Get("outcome");
  if (!outcome.empty() && outcome != "success" && outcome != "failed" && outcome != "blocked" &&
      outcome != "challenged" && outcome != "error") {
    WriteError(w, 400, "invalid outcome");
    return;
  }
  // Applied in the query as well, because cleanup runs only with logins and older rows may still
  // be in the table.
  const int64_t since = clock->Now().unix_sec - kLoginHistoryRetentionSeconds;
  // Each filter is switched off by its own flag so the statement stays fixed.
  auto rows = SystemDB == nullptr ? core::Result<db::Rows>(core::Fail("no system store"))
                                  : SystemDB->QueryContext(
                                        r.context(),
                                        "SELECT id, username, ip, user_agent, outcome, created_at "
                                        "FROM login_history WHERE created_at >= ? "
                                        "AND (? OR username = ?) AND (? <= 0 OR id < ?) "
                                        "AND (? = '' OR outcome = ?) ORDER BY id DESC LIMIT ?",
                                        since, all, *username, before, before, outcome, outcome,
                                        kLoginHistoryPage + 1);
  if (!rows) {
    WriteError(w, 500, "history unavailable");
    return;
  }
  core::Json items = core::Json::array();
  int64_t next_before = 0;
  while (rows->Next()) {
    int64_t id = 0, created_at = 0;
    std::string name, ip, agent, result;
    if (!rows->Scan(id, name, ip, agent, result, created_at)) {
      WriteError(w, 500, "history unavailable");
      return;
    }
    // The query asks for one row more than a page, and that row only proves that more follow. With
    // a page of 2 and ids 9, 8, 7 the answer holds 9 and 8 with next_before 8, and the next call
    // starts at 7. It stays 0 on the last page.
    if (static_cast<int64_t>(items.size()) == kLoginHistoryPage) {
      next_before = items.back()["id"].get<int64_t>();
      break;
    }
    core::Json entry = core::Json::object();
    entry["id"] = id;
    entry["username"] = name;
    entry["ip"] = ip;
    entry["user_agent"] = agent;
    entry["outcome"] = result;
    entry["created_at"] = created_at;
    items.push_back(std::move(entry));
  }
  // Next also ends the loop on a failure, so without this check a broken read would pass for a
  // short last page.
  if (!rows->Err()) {
    WriteError(w, 500, "history unavailable");
    return;
  }
  core::Json policy = core::Json::object();
  // Sends the constants admitLogin itself uses, so the page shows the limits in force.
  policy["account_attempt_limit"] = kLoginAccountAttemptLimit;
  policy["challenge_after"] = kLoginChallengeAfter;
  policy["cooldown_seconds"] = kLoginBlockSeconds;
  policy["ip_attempt_limit"] = kLoginIPAttemptLimit;
  policy["retention_days"] = kLoginHistoryRetentionDays;
  policy["window_seconds"] = kLoginWindowSeconds;
  core::Json data = core::Json::object();
  data["can_view_all"] = is_admin;
  data["items"] = std::move(items);
  data["next_before"] = next_before;
  data["policy"] = std::move(policy);
  data["scope"] = all ? "all" : "self";
  WriteJSON(w, 200, true, std::move(data), "");
}

}  // namespace yolvanex::handlers
