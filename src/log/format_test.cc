// How values and whole records are rendered in the text and JSON forms.

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>

#include "log/level.h"
#include "log/sink.h"
#include "log/test_support.h"
#include "log/value.h"

namespace yolvanex::log {
namespace {

using namespace std::chrono_literals;

struct Rendered {
  std::string text;
  std::string json;
};

// The Append calls add to the end of a string, so each form starts from its own empty one.
Rendered Render(const Value& v) {
  Rendered r;
  v.AppendText(r.text);
  v.AppendJSON(r.json);
  return r;
}

// Text quotes a string only when it is empty or holds something like a space, an equals sign, a
// quote, a control character or an invalid byte, while JSON quotes every string. The forms also
// differ in numbers: 1234567.0 turns to an exponent in text but stays plain in JSON. A duration of
// 90s reads 1m30s in text and is a count of nanoseconds in JSON. NaN and infinity have no JSON
// number, so they become an error string.
TEST(ValueTest, TextAndJsonForms) {
  struct Case {
    Value value;
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "plain", R"("plain")"},
      {"", R"("")", R"("")"},
      {"a b", R"("a b")", R"("a b")"},
      {"a=b", R"("a=b")", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")", R"("tab\there")"},
      {"line\n", R"("line\n")", R"("line\n")"},
      // A backslash alone does not force quotes; HTML characters are kept.
      {R"(C:\dir)", R"(C:\dir)", R"("C:\\dir")"},
      {"<b>&amp;", "<b>&amp;", R"("<b>&amp;")"},
      {"h\u00e9llo", "h\u00e9llo", "\"h\u00e9llo\""},
      {"no\u00a0break", R"("no\u00a0break")", "\"no\u00a0break\""},
      {"bad\xff", R"("bad\xff")", R"("bad\ufffd")"},
      {std::string("nul\0", 4), R"("nul\x00")", R"("nul\u0000")"},
      {-7, "-7", "-7"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615", "18446744073709551615"},
      {true, "true", "true"},
      {0.5, "0.5", "0.5"},
      {100.0, "100", "100"},
      {123456.0, "123456", "123456"},
      {1234567.0, "1.234567e+06", "1234567"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e21, "1e+21", "1e+21"},
      {-2.5e-7, "-2.5e-07", "-2.5e-7"},
      {std::nan(""), "NaN", R"("!ERROR:json: unsupported value: NaN")"},
      {-std::numeric_limits<double>::infinity(), "-Inf",
       R"("!ERROR:json: unsupported value: -Inf")"},
      {90s, "1m30s", "90000000000"},
      {1500us, "1.5ms", "1500000"},
      {core::Time::FromUnix(1700000000, 123456000), "2023-11-14T22:13:20.123Z",
       R"("2023-11-14T22:13:20.123456Z")"},
      {core::Time::FromUnix(1700000000), "2023-11-14T22:13:20.000Z", R"("2023-11-14T22:13:20Z")"},
      {core::Error("open /x: no such file or directory"), R"("open /x: no such file or directory")",
       R"("open /x: no such file or directory")"},
      {std::vector<std::string>{"/usr/bin", "/bin"}, R"("[/usr/bin /bin]")",
       R"(["/usr/bin","/bin"])"},
      {nullptr, "<nil>", "null"},
      {static_cast<const char*>(nullptr), "<nil>", "null"},
  };
  for (const Case& c : cases) {
    Rendered r = Render(c.value);
    // The message shows the other expected form, which helps to find the failing row.
    EXPECT_EQ(r.text, c.text) << "want json " << c.json;
    EXPECT_EQ(r.json, c.json) << "want text " << c.text;
  }
}

TEST(ValueTest, TimesUseTheLocalZone) {
  Rendered r;
  {
    // POSIX zone strings count hours west of UTC, so CET-1 is one hour east: 22:13:20 UTC becomes
    // 23:13:20+01:00. tzset must run after each change of TZ, and the second call, outside the
    // scope, keeps this zone from leaking into later tests.
    testing::ScopedEnv tz("TZ", "CET-1");
    ::tzset();
    r = Render(core::Time::FromUnix(1700000000, 120000000));
  }
  ::tzset();
  // Text keeps three fraction digits, .120, where JSON drops the trailing zero and prints .12.
  EXPECT_EQ(r.text, "2023-11-14T23:13:20.120+01:00");
  EXPECT_EQ(r.json, R"("2023-11-14T23:13:20.12+01:00")");
}

// An unnamed level is written as an offset from DEBUG, INFO, WARN or ERROR. OK and FATAL serve
// only as exact names: 3 is INFO+3, not OK+1, and 16 is ERROR+8, not FATAL+4. Levels below DEBUG
// count down from it, so -8 is DEBUG-4.
TEST(LevelTest, NamesOfTheSixAndRelativeNamesOfOthers) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {
      {-4, "DEBUG"},   {0, "INFO"},   {2, "OK"},     {4, "WARN"},   {8, "ERROR"},    {12, "FATAL"},
      {-8, "DEBUG-4"}, {1, "INFO+1"}, {3, "INFO+3"}, {5, "WARN+1"}, {16, "ERROR+8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.name) << c.level;
  }
}

TEST(AttrsTest, PairsForWithAndForRecords) {
  const Value kv[] = {"a", 1, 2, "skipped-with-non-text-key", "b", true, "dangling"};
  // Arguments are taken here two at a time: 2 is no key, so it is dropped with the text after it,
  // and the last text has no partner. That leaves a=1 and b=true.
  auto with = kvToAttrs(kv);
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0].key, "a");
  EXPECT_EQ(with[1].key, "b");

  // A record keeps everything: misplaced values go under !BADKEY.
  auto record = RecordAttrs(kv);
  std::vector<std::string> keys;
  for (const auto& a : record) keys.push_back(a.key);
  // The text after 2 is taken as a key, so "b" becomes its value.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "!BADKEY", "skipped-with-non-text-key", "!BADKEY",
                                            "!BADKEY"}));
  // The unpaired last text is kept as a value, not lost as it is in kvToAttrs.
  EXPECT_EQ(*record.back().value.AsString(), "dangling");
}

class SinkRenderTest : public ::testing::Test {
 protected:
  // Renders one fixed message through a handler that already carries attributes and returns the
  // line. The temporary file is there to give the writer a descriptor.
  static std::string Line(Format format, bool add_source, Level level,
                          std::vector<Attr> record_attrs = {{"n", 1}}) {
    std::FILE* sink_file = std::tmpfile();
    auto writer = std::make_shared<redactingWriter>(::fileno(sink_file), false);
    SinkHandler base(writer, {.format = format, .level = Level::kDebug, .add_source = add_source});
    // The middle attribute has an empty key and a null value, and the expected lines show no trace
    // of it.
    const Attr with[] = {{"service", "yolvanex"}, {"", nullptr}, {"component", "db"}};
    auto handler = base.WithAttrs(with);
    // The fraction is just under .124 and must come out as .123: sinks cut the time to
    // milliseconds and do not round it.
    Record record{.time = core::Time::FromUnix(1700000000, 123999999),
                  .level = level,
                  .message = "db.migrate_ok",
                  .source = std::source_location::current(),
                  .attrs = record_attrs};
    // WithAttrs returns the general Handler type, so the cast is needed to reach Render and holds
    // only while a SinkHandler derives another SinkHandler.
    std::string line = static_cast<const SinkHandler&>(*handler).Render(record);
    std::fclose(sink_file);
    return line;
  }
};

// Handler attributes come before those of the record, after time, level and message. With no
// record attributes the object closes right after the handler's.
TEST_F(SinkRenderTest, JsonLine) {
  EXPECT_EQ(Line(Format::kJSON, false, Level::kOK),
            R"({"time":"2023-11-14T22:13:20.123Z","level":"OK","msg":"db.migrate_ok",)"
            R"("service":"yolvanex","component":"db","n":1})"
            "\n");
  EXPECT_EQ(Line(Format::kJSON, false, static_cast<Level>(1), {}),
            R"({"time":"2023-11-14T22:13:20.123Z","level":"INFO+1","msg":"db.migrate_ok",)"
            R"("service":"yolvanex","component":"db"})"
            "\n");
}

// Only the error text contains a space, so it alone is quoted.
TEST_F(SinkRenderTest, TextLine) {
  EXPECT_EQ(Line(Format::kText, false, Level::kFatal, {{"err", core::Error("disk full")}}),
            "time=2023-11-14T22:13:20.123Z level=FATAL msg=db.migrate_ok service=yolvanex "
            "component=db err=\"disk full\"\n");
}

// The position is the one inside Line, where the record is built. Only stable fragments are
// compared, because the line number moves with edits and the function's spelling depends on the
// compiler.
TEST_F(SinkRenderTest, SourcePosition) {
  std::string json = Line(Format::kJSON, true, Level::kInfo);
  EXPECT_NE(json.find(R"("level":"INFO","source":{"function":")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"(format_test.cc","line":)"), std::string::npos) << json;
  std::string text = Line(Format::kText, true, Level::kInfo);
  EXPECT_NE(text.find("level=INFO source="), std::string::npos) << text;
  EXPECT_NE(text.find("format_test.cc:"), std::string::npos) << text;
}

}  // namespace
}  // namespace yolvanex::log
