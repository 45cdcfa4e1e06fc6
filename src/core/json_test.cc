#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace yolvanex::core {
namespace {

TEST(Json, EncodesAsGoDoes) {
  Json obj = Json::object();
  obj["b"] = 1;
  obj["a"] = "<&>\xE2\x80\xA8";
  EXPECT_EQ(EncodeJSON(SortedObject(obj)).value(), R"({"a":"\u003c\u0026\u003e\u2028","b":1})");
  EXPECT_EQ(EncodeJSON(obj, false).value(), "{\"b\":1,\"a\":\"<&>\\u2028\"}");

  struct Case {
    Json in;
    const char* want;
  } cases[] = {
      {Json("bad\xff"
            "byte"),
       R"("bad\ufffdbyte")"},
      {Json("\b\f\n\r\t\x01\x1f\"\\/"), R"("\b\f\n\r\t\u0001\u001f\"\\/")"},
      {Json("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
      {Json::array(), "[]"},
      {Json(nullptr), "null"},
      {Json(1.5), "1.5"},
      {Json(100.0), "100"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(0.0000001), "1e-7"},
      {Json(-0.000001), "-0.000001"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(int64_t{-5}), "-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(c.in).value(), c.want);
  EXPECT_EQ(EncodeJSON(Json(std::nan(""))).error().message(), "json: unsupported value: NaN");
  EXPECT_FALSE(EncodeJSON(Json::array({1, HUGE_VAL})).has_value());
}

TEST(Json, DecodesLikeUnmarshalIntoAStruct) {
  std::string user, note = "kept";
  int64_t age = 0;
  bool admin = true;
  std::optional<std::string> nick = "old";
  std::vector<std::string> tags;
  JsonFields fields;
  fields.Bind("username", &user)
      .Bind("age", &age)
      .Bind("admin", &admin)
      .Bind("nick", &nick)
      .Bind("note", &note)
      .Bind("tags", &tags);

  ASSERT_TRUE(fields.Decode(R"({"USERNAME":"a","username":"b","Age":41,"admin":null,)"
                            R"("nick":null,"note":null,"tags":["x","y"],"other":{"deep":[1]}})"));
  EXPECT_EQ(user, "b");  // the last duplicate wins
  EXPECT_EQ(age, 41);
  EXPECT_TRUE(admin);  // null leaves the value
  EXPECT_FALSE(nick);  // but empties an optional
  EXPECT_EQ(note, "kept");
  EXPECT_EQ(tags, (std::vector<std::string>{"x", "y"}));

  EXPECT_FALSE(fields.Decode(R"({"age":"41"})"));
  EXPECT_FALSE(fields.Decode(R"({"age":1.5})"));
  EXPECT_FALSE(fields.Decode(R"([1,2])"));
  EXPECT_EQ(fields.Decode("").error().message(), "EOF");
  EXPECT_EQ(fields.Decode("", JsonFields::Mode::kUnmarshal).error().message(),
            "unexpected end of JSON input");
  EXPECT_TRUE(fields.Decode(R"({"age":2} trailing)"));
  EXPECT_EQ(age, 2);
  EXPECT_FALSE(fields.Decode(R"({"age":3} trailing)", JsonFields::Mode::kUnmarshal));
  EXPECT_FALSE(fields.Decode(R"({"age":)"));
}

}  // namespace
}  // namespace yolvanex::core
