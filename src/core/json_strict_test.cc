/*
 * Covers the unknown-key refusal and shows that case folding, duplicates, type checks and null
 * still behave as in the plain decoder.
 */
#include "core/json_strict.h"

#include <gtest/gtest.h>

namespace yolvanex::core {
namespace {

TEST(StrictJson, RefusesKeysThatMatchNoField) {
  std::string user;
  int64_t age = 0;
  StrictJsonFields fields;
  fields.Bind("username", &user).Bind("age", &age);
  ASSERT_TRUE(fields.Decode(R"({"UserName":"a","age":1,"age":2})"));  // names still fold case
  EXPECT_EQ(user, "a");
  EXPECT_EQ(age, 2);

  // "age" comes first, yet 3 is not stored, and a null value does not excuse the unknown key.
  auto st = fields.Decode(R"({"age":3,"other":null})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(json: unknown field "other")");
  EXPECT_TRUE(st.error().Is(ErrorKind::kInvalid));
  EXPECT_EQ(age, 2) << "nothing is set from a refused object";
  EXPECT_FALSE(fields.Decode(R"({"age":"4"})"));  // the fields' own rules hold
  EXPECT_TRUE(fields.Decode("null"));
}

}  // namespace
}  // namespace yolvanex::core
