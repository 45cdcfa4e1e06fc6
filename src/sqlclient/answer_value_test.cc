#include "sqlclient/answer_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace yolvanex::sqlclient {
namespace {

TEST(AnswerValueTest, IntegersBeyondWhatADoubleHoldsBecomeText) {
  EXPECT_EQ(AnswerValue(int64_t{9007199254740991}), core::Json(9007199254740991));
  EXPECT_EQ(AnswerValue(int64_t{-9007199254740991}), core::Json(-9007199254740991));
  EXPECT_EQ(AnswerValue(int64_t{9007199254740992}), core::Json("9007199254740992"));
  EXPECT_EQ(AnswerValue(std::numeric_limits<int64_t>::min()), core::Json("-9223372036854775808"));
  EXPECT_EQ(AnswerValue(std::nan("")), core::Json("NaN"));
  EXPECT_EQ(AnswerValue(-HUGE_VAL), core::Json("-Infinity"));
  EXPECT_EQ(AnswerValue(db::Blob{"\xff"}), core::Json("\xff"));
  EXPECT_TRUE(AnswerValue(nullptr).is_null());
}

TEST(AnswerValueTest, PostgresTimesAsRFC3339) {
  struct Case {
    const char* text;
    bool date_only, zoned;
    const char* want;
  } cases[] = {
      {"2026-01-02", true, false, "2026-01-02T00:00:00Z"},
      {"2026-01-02 03:04:05", false, false, "2026-01-02T03:04:05Z"},
      {"2026-01-02 03:04:05.123456", false, false, "2026-01-02T03:04:05.123456Z"},
      {"2026-01-02 03:04:05+00", false, true, "2026-01-02T03:04:05Z"},
      {"2026-01-02 03:04:05.5+01", false, true, "2026-01-02T03:04:05.5+01:00"},
      {"2026-01-02 03:04:05-09:30", false, true, "2026-01-02T03:04:05-09:30"},
      // Shapes RFC 3339 cannot carry are kept as the server wrote them.
      {"infinity", false, true, "infinity"},
      {"2026-01-02 03:04:05+05:53:28", false, true, "2026-01-02 03:04:05+05:53:28"},
      {"0044-03-15 BC", true, false, "0044-03-15 BC"},
      {"0044-03-15 12:00:00 BC", false, false, "0044-03-15 12:00:00 BC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PostgresTimeRFC3339(c.text, c.date_only, c.zoned), c.want) << c.text;
  }
}

}  // namespace
}  // namespace yolvanex::sqlclient
