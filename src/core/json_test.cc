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

// Go's decoder replaces what is not UTF-8 inside strings byte by byte, as
// utf8.DecodeRune reads it, and an escaped surrogate without its pair.
TEST(Json, DecodesInvalidTextInStringsAsReplacementCharacters) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"{\"s\":\"bad\xffname\"}", "bad" + kFFFD + "name"},
      {"{\"s\":\"\xe2\x82\"}", kFFFD + kFFFD},              // a cut three-byte sequence
      {"{\"s\":\"\xed\xa0\x80\"}", kFFFD + kFFFD + kFFFD},  // an encoded surrogate
      {"{\"s\":\"\xc0\xaf\"}", kFFFD + kFFFD},              // an overlong form
      {"{\"s\":\"caf\xc3\xa9 \xef\xbf\xbd\"}", "caf\xc3\xa9 " + kFFFD},
      {R"({"s":"\ud800"})", kFFFD},
      {R"({"s":"\udc00\ud800x"})", kFFFD + kFFFD + "x"},
      {R"({"s":"\ud800\u0041"})", kFFFD + "A"},
      {R"({"s":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"s":"\ud800\ud83d\ude00"})", kFFFD + "\xF0\x9F\x98\x80"},
      {"{\"\xff\":1,\"s\":\"\\\"\xff\"}", "\"" + kFFFD},  // keys too; quotes stay escaped
  };
  for (const Case& c : cases) {
    std::string s;
    auto st = JsonFields().Bind("s", &s).Decode(c.body);
    ASSERT_TRUE(st) << c.body << ": " << st.error().message();
    EXPECT_EQ(s, c.want) << c.body;
  }
  // Outside strings such a byte is still no JSON.
  EXPECT_FALSE(JsonFields().Decode("{\"s\":1\xff}", JsonFields::Mode::kUnmarshal));
}

// Whatever the parser refuses is a decode error, never an exception: a
// number beyond a double's range in a field nobody reads is one.
TEST(Json, RefusesNumbersBeyondADoubleAsADecodeError) {
  const std::string huge_integer = "1" + std::string(10000, '0');
  for (const std::string& number : {std::string("1e999999999"), std::string("-1e999999999"),
                                    huge_integer, "-" + huge_integer}) {
    for (const std::string& body : {R"({"username":"a","n":)" + number + "}",
                                    R"({"age":)" + number + "}", "[" + number + "]"}) {
      std::string user;
      int64_t age = 0;
      auto st = JsonFields().Bind("username", &user).Bind("age", &age).Decode(body);
      ASSERT_FALSE(st) << body.substr(0, 40);
      EXPECT_TRUE(st.error().Is(ErrorKind::kInvalid)) << st.error().message();
      EXPECT_FALSE(ParseJSON(body));
    }
  }
  // Small enough to round to zero is still a number.
  double tiny = 1;
  ASSERT_TRUE(JsonFields().Bind("x", &tiny).Decode(R"({"x":1e-999999999})"));
  EXPECT_EQ(tiny, 0);
}

}  // namespace
}  // namespace yolvanex::core
