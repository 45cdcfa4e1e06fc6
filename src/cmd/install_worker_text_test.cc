// The installation worker's texts: progress lines, stored limits and the
// diagnostic of a failed statement.

#include "cmd/install_worker_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace yolvanex::cmd {
namespace {

TEST(ReportedProgressTest, OnlyTheLastFigureOfADebugLineCounts) {
  struct Case {
    std::string level, line;
    std::optional<int> want;
  };
  // A reported 0 must come back as 0, not as nullopt. The marker is case-sensitive, and everything
  // between it and the "%" must be a number, so "5x" is refused.
  const Case cases[] = {
      {"debug", "[redis] progress 50%", 50},
      {"info", "[redis] progress 50%", std::nullopt},
      {"debug", "[redis] progress 100%", 100},
      {"debug", "[redis] progress 0%", 0},
      {"debug", "[redis] progress 101%", std::nullopt},
      {"debug", "[redis] progress %", std::nullopt},
      {"debug", "[redis] progress 50", std::nullopt},
      {"debug", "[redis] progress 5x%", std::nullopt},
      {"debug", "progress 40% then progress 60% done", 60},
      // The last "progress " decides even when its figure is bad.
      {"debug", "progress 40%, progress n/a%", std::nullopt},
      {"debug", "[redis] Progress 50%", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reportedProgress(c.level, c.line), c.want) << c.level << " " << c.line;
  }
}

TEST(CutFailureTextTest, KeepsEightKiBAndMarksACutCharacter) {
  // Exactly 8192 bytes still fit and come back unchanged, without the "…".
  const std::string fits(kWorkerTextBytes, 'a');
  EXPECT_EQ(cutFailureText(fits), fits);
  EXPECT_EQ(cutFailureText(std::string(9000, 'b')), std::string(kWorkerTextBytes, 'b') + "…");

  // "€" is three bytes; the limit falls after its first, second or third.
  for (size_t before : {kWorkerTextBytes - 1, kWorkerTextBytes - 2, kWorkerTextBytes - 3}) {
    // With 8191, 8190 or 8189 bytes before it, one, two or all three bytes of "€" are kept. "tail"
    // keeps the last case over the limit; without it 8189 + 3 = 8192 would fit and gain no "…".
    const std::string text = std::string(before, 'c') + "€" + "tail";
    // Two leftover bytes still give a single U+FFFD, not one each.
    const std::string want = before == kWorkerTextBytes - 3 ? std::string(before, 'c') + "€…"
                                                            : std::string(before, 'c') + "\uFFFD…";
    EXPECT_EQ(cutFailureText(text), want) << before;
  }
}

TEST(DBEDiagnosticTest, QuotesTheStatementAndListsTheArguments) {
  // The newline and the quotes must come out escaped, while arguments are printed bare.
  const std::string sql = "UPDATE t SET a = ?\n WHERE \"b\" = ?";
  EXPECT_EQ(dbeDiagnostic("heartbeat", sql, {int64_t{5}, std::string("redis"), nullptr},
                          core::Error("database is locked")),
            R"([dbe:heartbeat] sql="UPDATE t SET a = ?\n WHERE \"b\" = ?" args=[5 redis <nil>] )"
            R"(err=database is locked)");
  // Of the 200 bytes 160 remain, and the "…" stands inside the closing quote because it is added
  // before quoting. No arguments print as "[]".
  const std::string long_sql(200, 's');
  EXPECT_EQ(dbeDiagnostic("final-100", long_sql, {}, core::Error("context canceled")),
            "[dbe:final-100] sql=\"" + std::string(160, 's') + "…\" args=[] err=context canceled");
}

}  // namespace
}  // namespace yolvanex::cmd
