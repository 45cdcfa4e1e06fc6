#pragma once

// Login protection shared by the panel login and the mailbox reader: fixed
// request windows per address scope, per account and for the whole panel,
// blocks of abusive address scopes, proof-of-work challenges bound to client,
// name and origin, and the login history.

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace yolvanex::handlers {

inline constexpr int64_t kLoginWindowSeconds = 300;
inline constexpr int64_t kLoginIPRequestLimit = 60;  // more than this blocks
inline constexpr int64_t kLoginIPAttemptLimit = 10;  // this many blocks
inline constexpr int64_t kLoginBlockSeconds = 900;
inline constexpr int64_t kLoginAccountAttemptLimit = 20;
inline constexpr int64_t kLoginGlobalAttemptLimit = 200;
inline constexpr int64_t kLoginGlobalRequestLimit = 1000;
inline constexpr int64_t kLoginChallengeAfter = 5;
inline constexpr int64_t kLoginChallengeBits = 16;
inline constexpr int64_t kLoginChallengeSeconds = 120;
inline constexpr int64_t kLoginCleanupSeconds = 3600;
inline constexpr int64_t kLoginHistoryRetentionDays = 90;
inline constexpr int64_t kLoginHistoryRetentionSeconds = kLoginHistoryRetentionDays * 86400;
inline constexpr int64_t kLoginHistoryMaxRows = 100000;
inline constexpr int64_t kLoginIdleLimitSeconds = 86400;
inline constexpr int64_t kLoginHistoryPage = 50;
inline constexpr size_t kUserAgentLimit = 512;
inline constexpr size_t kLoginUsernameLimit = 128;

// What an admission decided. `code` is "allowed", "ready",
// "challenge_required" or "rate_limited".
struct LoginDecision {
  std::string code;
  bool challenge_required = false;
  int64_t retry_after = 0;
  std::string token;
  int64_t bits = 0;
  int64_t expires_at = 0;

  core::Json ToJson() const;
};

// When the hourly clean-up last completed; one per process, shared by every
// admission, which waits while a clean-up runs. And when a failure of the
// protection's store was last logged (unix seconds; none yet at the
// lowest value).
struct LoginSecurityState {
  std::mutex mu;
  std::optional<int64_t> last_cleanup;
  std::atomic<int64_t> last_failure_logged{std::numeric_limits<int64_t>::min()};
};

// A failing store fails every login alike, so its error is logged at most
// this often.
inline constexpr int64_t kLoginFailureLogSeconds = 60;

// 403 with the decision when only a proof is missing (retry_after below 1),
// otherwise 429 with Retry-After.
void writeLoginDecision(http::ResponseWriter& w, const LoginDecision& decision);

// A bcrypt hash of a random text, made once per process, to compare offered
// passwords with when the account does not exist, so that unknown names cost
// as much time as known ones. Empty (matching nothing) when hashing failed.
const std::string& dummyPasswordHash();

// Binds a challenge to the full client address, the name in lower case and
// the origin the request came to.
std::string challengeScope(const http::Request& r, std::string_view login_name);

// Whether SHA-256 of token ":" nonce begins with 16 zero bits, for a token of
// 64 hex digits and a nonce of 1 to 12 decimal digits.
bool validLoginProof(std::string_view token, std::string_view nonce);

// The User-Agent header cut to the 512 bytes the history keeps.
std::string loginUserAgent(const http::Request& r);

// The fields a login and a challenge request send, the name trimmed.
struct LoginForm {
  std::string username, password, challenge_token, challenge_nonce;
};

// Reads the body (at most `limit` bytes) as a login form; nothing when it is
// too large or not such a JSON object.
std::optional<LoginForm> readLoginForm(http::Request& r, size_t limit);

}  // namespace yolvanex::handlers
