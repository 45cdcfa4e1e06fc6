/*
 * Tests the logger from its environment settings to the bytes it writes. The fixture clears the
 * logging variables; a test then sets the ones it needs, builds a logger with New and reads the
 * result back from captured standard error, a log file or a pseudo-terminal. JSON output is parsed
 * line by line, so that key order and values can be checked apart. The last test needs no logger
 * and checks only how level and boolean settings are read.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/json.h"
#include "log/context.h"
#include "log/fanout.h"
#include "log/global.h"
#include "log/setup.h"
#include "log/sink.h"
#include "log/test_support.h"

namespace yolvanex::log {
namespace {

using testing::CapturedStderr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ScopedEnv;

// Lists the keys in the order items() yields them. Tests compare this with the order written, so
// the JSON type must keep that order and not sort.
std::vector<std::string> Keys(const core::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A line that does not parse fails the test without stopping it: the caller gets a default Json
// and goes on to its own checks.
core::Json ParseLine(const std::string& line) {
  auto parsed = core::ParseJSON(line);
  EXPECT_TRUE(parsed) << line;
  return parsed ? *parsed : core::Json();
}

// Every test starts from an environment without logging settings.
class LoggerTest : public ::testing::Test {
 protected:
  ScopedEnv format_{"YOLVANEX_LOG_FORMAT", std::nullopt};
  ScopedEnv level_{"YOLVANEX_LOG_LEVEL", std::nullopt};
  ScopedEnv source_{"YOLVANEX_LOG_SOURCE", std::nullopt};
  ScopedEnv banner_{"YOLVANEX_NO_TECH_BANNER", std::nullopt};
  ScopedEnv file_{"YOLVANEX_LOG_FILE", std::nullopt};
  ScopedEnv file_level_{"YOLVANEX_LOG_FILE_LEVEL", std::nullopt};
  ScopedEnv file_source_{"YOLVANEX_LOG_FILE_SOURCE", std::nullopt};

  // Makes a new directory and notes it for TearDown. mkdtemp writes the final name over the X's in
  // tmpl, so the path is valid only after the call.
  std::filesystem::path TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "yol_log_XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dirs_.push_back(tmpl);
    return tmpl;
  }
  // Runs even when a failed ASSERT has ended the test body early, so the directories are removed
  // either way.
  void TearDown() override {
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir);
  }

 private:
  std::vector<std::filesystem::path> dirs_;
};

TEST_F(LoggerTest, JsonLineHasBuiltInsThenBaseThenOwnAttributes) {
  ::setenv("YOLVANEX_LOG_FORMAT", "NDJSON", 1);
  CapturedStderr err;
  Logger logger = New(WithServiceName("panel"), WithVersion("1.2.3"));
  logger.Info("daemon.boot", "port", "8090");
  logger.OK("db.migrate_ok");

  auto lines = err.Lines();
  // ASSERT rather than EXPECT, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 2u) << err.Text();
  core::Json boot = ParseLine(lines[0]);
  EXPECT_THAT(Keys(boot), ElementsAre("time", "level", "msg", "service", "service_version", "host",
                                      "pid", "compiler", "os", "arch", "port"));
  EXPECT_EQ(boot["level"], "INFO");
  EXPECT_EQ(boot["msg"], "daemon.boot");
  EXPECT_EQ(boot["service"], "panel");
  EXPECT_EQ(boot["service_version"], "1.2.3");
  EXPECT_EQ(boot["pid"], ::getpid());
  EXPECT_EQ(boot["port"], "8090");
  // Expects exactly three digits of milliseconds, and Z or a numeric offset, so the check holds in
  // any time zone.
  EXPECT_THAT(boot["time"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
                           "(Z|[+-][0-9]{2}:[0-9]{2})"));
  // OK has a name of its own; by its number alone it would read INFO+2.
  EXPECT_EQ(ParseLine(lines[1])["level"], "OK");
}

TEST_F(LoggerTest, DefaultsNameTheServiceAndVersion) {
  ::setenv("YOLVANEX_LOG_FORMAT", "json", 1);
  CapturedStderr err;
  New().Info("x");
  core::Json line = ParseLine(err.Lines().at(0));
  EXPECT_EQ(line["service"], "yolvanex");
  EXPECT_EQ(line["service_version"], "dev");
}

// One record goes to both outputs, so their keys can be compared: compiler, os and arch leave
// standard error but stay in the file.
TEST_F(LoggerTest, NoTechBannerDropsToolchainFromStandardErrorOnly) {
  auto dir = TempDir();
  ::setenv("YOLVANEX_LOG_FORMAT", "ndjson", 1);
  ::setenv("YOLVANEX_NO_TECH_BANNER", "1", 1);
  // Blanks around the path are not part of it.
  ::setenv("YOLVANEX_LOG_FILE", ("  " + (dir / "panel.log").string() + "\t").c_str(), 1);
  CapturedStderr err;
  New().Info("daemon.boot");

  core::Json on_stderr = ParseLine(err.Lines().at(0));
  EXPECT_THAT(Keys(on_stderr),
              ElementsAre("time", "level", "msg", "service", "service_version", "host", "pid"));
  auto file = core::ReadFile((dir / "panel.log").string());
  ASSERT_TRUE(file);
  core::Json in_file = ParseLine(file->substr(0, file->find('\n')));
  // The file carries the source position unless told otherwise.
  EXPECT_THAT(Keys(in_file),
              ElementsAre("time", "level", "source", "msg", "service", "service_version", "host",
                          "pid", "compiler", "os", "arch"));
  EXPECT_THAT(Keys(in_file["source"]), ElementsAre("function", "file", "line"));
  // Only the end of the path is looked for, since the directory part depends on how the compiler
  // was called.
  EXPECT_THAT(in_file["source"]["file"].get<std::string>(), HasSubstr("logger_test.cc"));
}

TEST_F(LoggerTest, TextFormQuotesOnlyWhatMust) {
  ::setenv("YOLVANEX_LOG_FORMAT", "logfmt", 1);  // any other word gives text
  ::setenv("YOLVANEX_LOG_SOURCE", "true", 1);
  CapturedStderr err;
  // The position expected is that of the statement on the next line, so the two lines must stay
  // together.
  int line = __LINE__ + 1;
  New().Warn("site.create", "k", "a b", "e", "", "n", 3, "ok", true);
  std::string text = err.Text();
  // The value with a blank and the empty one get quotes, the number and the boolean do not. The
  // ".*" passes over attributes that differ by machine.
  EXPECT_THAT(
      text, MatchesRegex("time=\\S+ level=WARN source=\\S+logger_test.cc:" + std::to_string(line) +
                         " msg=site.create service=yolvanex .* k=\"a b\" e=\"\" n=3 "
                         "ok=true\n"));
}

// With an empty setting the descriptor decides: a pipe or regular file gets JSON, /dev/null or a
// terminal gets text. A word in the setting wins over the descriptor, so NDJSON gives JSON on the
// terminal and "text" gives text on the pipe.
TEST_F(LoggerTest, FormatFollowsTheKindOfStandardError) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int master = -1;
  int slave = -1;
  // The slave end acts as the terminal that is written to; the master end reads back what arrived
  // there.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Has no name to clean up: the file goes away when fclose closes it.
  std::FILE* regular = std::tmpfile();

  struct Case {
    const char* env;
    int fd;
    Format want;
  } cases[] = {
      {"", pipe_fds[1], Format::kJSON},     {"", ::fileno(regular), Format::kJSON},
      {"", dev_null, Format::kText},        {"", slave, Format::kText},
      {"NDJSON", slave, Format::kJSON},     {"Json", slave, Format::kJSON},
      {"text", pipe_fds[1], Format::kText}, {"pretty", pipe_fds[1], Format::kText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFor(c.env, c.fd), c.want) << "env=" << c.env << " fd=" << c.fd;
  }

  // And New makes that choice for fd 2: a terminal gets text.
  {
    testing::StderrRedirect to_pty(slave);
    New().Info("tty.check");
  }
  char buf[4096];
  ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // A terminal may turn the newline into CR LF, so a part of the line is compared, not the whole
  // output.
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), HasSubstr("level=INFO msg=tty.check"));

  for (int fd : {pipe_fds[0], pipe_fds[1], dev_null, master, slave}) ::close(fd);
  std::fclose(regular);
}

TEST_F(LoggerTest, LevelSettingFiltersStandardError) {
  ::setenv("YOLVANEX_LOG_FORMAT", "json", 1);
  // The names expected follow from the level numbers: "warning" sets the limit at 4, which drops
  // OK at 2, while INFO at 0 lets it through. Blanks and case in the setting make no difference.
  struct Case {
    const char* level;
    std::vector<std::string> shown;
  } cases[] = {
      {"warning", {"WARN", "ERROR"}},
      {" Debug ", {"DEBUG", "INFO", "OK", "WARN", "ERROR"}},
      {"ok", {"INFO", "OK", "WARN", "ERROR"}},  // not a known name: INFO
      {"", {"INFO", "OK", "WARN", "ERROR"}},
  };
  for (const Case& c : cases) {
    ScopedEnv level("YOLVANEX_LOG_LEVEL", c.level);
    CapturedStderr err;
    // Built anew for each case, after the variable is set, so that the logger takes up that case's
    // level.
    Logger logger = New();
    logger.Debug("d");
    logger.Info("i");
    logger.OK("o");
    logger.Warn("w");
    logger.Error("e");
    std::vector<std::string> shown;
    for (const auto& line : err.Lines()) shown.push_back(ParseLine(line)["level"]);
    EXPECT_EQ(shown, c.shown) << "level=" << c.level;
  }
}

TEST_F(LoggerTest, FileSinkMakesItsDirectoryAndTakesItsOwnLevel) {
  auto dir = TempDir();
  auto path = dir / "missing" / "deeper" / "panel.log";
  ::setenv("YOLVANEX_LOG_FORMAT", "json", 1);
  ::setenv("YOLVANEX_LOG_FILE", path.c_str(), 1);
  ::setenv("YOLVANEX_LOG_FILE_LEVEL", "debug", 1);
  ::setenv("YOLVANEX_LOG_FILE_SOURCE", "0", 1);
  // Fixes the umask so that the modes checked below do not depend on the caller's. 022 clears no
  // bit of 0750 or 0640, whereas 077 would turn a requested 0750 into 0700. The umask belongs to
  // the whole process, hence the restore after the block.
  mode_t old_umask = ::umask(022);
  {
    CapturedStderr err;
    Logger logger = New();
    logger.Debug("cache.miss", "key", "a");
    logger.Info("cache.fill");
    EXPECT_EQ(err.Lines().size(), 1u) << "DEBUG must reach the file only";
  }
  ::umask(old_umask);

  struct stat st {};
  // Both missing levels are checked, since a parent made on the way needs the same mode as the
  // last directory.
  ASSERT_EQ(::stat((dir / "missing").c_str(), &st), 0);
  // st_mode also holds the file type; the mask 07777 leaves the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((dir / "missing" / "deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto text = core::ReadFile(path.string());
  ASSERT_TRUE(text);
  std::vector<std::string> levels;
  // Steps from one newline to the next, so each record in the file has to end with one.
  for (size_t at = 0; at < text->size();) {
    size_t nl = text->find('\n', at);
    core::Json line = ParseLine(text->substr(at, nl - at));
    // The file carries the position by default; here YOLVANEX_LOG_FILE_SOURCE is 0, which turns it
    // off.
    EXPECT_FALSE(line.contains("source"));
    levels.push_back(line["level"]);
    at = nl + 1;
  }
  EXPECT_THAT(levels, ElementsAre("DEBUG", "INFO"));

  // A second logger appends.
  {
    CapturedStderr err;
    New().Info("again");
  }
  text = core::ReadFile(path.string());
  // The first logger's two lines must still stand before the new one, which shows that opening the
  // file again did not empty it.
  EXPECT_THAT(*text, MatchesRegex("(.*\n){2}.*\"msg\":\"again\".*\n"));
}

TEST_F(LoggerTest, UnusableFileLeavesStandardErrorAlone) {
  auto dir = TempDir();
  // A regular file now stands where the log path needs a directory. Opening panel.log below it
  // fails even for root, which a test built on permissions could not count on.
  ASSERT_TRUE(core::WriteFile((dir / "plain").string(), "x", 0644));
  ::setenv("YOLVANEX_LOG_FORMAT", "json", 1);
  ::setenv("YOLVANEX_LOG_FILE", (dir / "plain" / "panel.log").c_str(), 1);
  CapturedStderr err;
  Logger logger = New();
  logger.Info("still.here");
  // A null result of the cast means New did not join two outputs in a fanout, so standard error is
  // written directly.
  EXPECT_EQ(dynamic_cast<const fanoutHandler*>(logger.handler().get()), nullptr);
  auto lines = err.Lines();
  ASSERT_EQ(lines.size(), 1u) << "no complaint about the file";
  EXPECT_EQ(ParseLine(lines[0])["msg"], "still.here");
}

TEST_F(LoggerTest, AttributesComeBaseThenWithThenRecord) {
  ::setenv("YOLVANEX_LOG_FORMAT", "json", 1);
  ::setenv("YOLVANEX_NO_TECH_BANNER", "true", 1);
  CapturedStderr err;
  Logger base = New();
  // With keeps only full pairs whose key is a text: 42 goes together with its value "skipped", and
  // the lone "dangling" is dropped too, so just component and store are added.
  Logger scoped = base.WithComponent("db").With("store", "web", 42, "skipped", "dangling");
  scoped.Info("db.open", "path", "/x", "odd");
  base.Info("plain");

  auto lines = err.Lines();
  ASSERT_EQ(lines.size(), 2u);
  core::Json line = ParseLine(lines[0]);
  EXPECT_THAT(Keys(line), ElementsAre("time", "level", "msg", "service", "service_version", "host",
                                      "pid", "component", "store", "path", "!BADKEY"));
  EXPECT_EQ(line["component"], "db");
  // A record treats a lone last value differently from With: it is kept, under the key !BADKEY.
  EXPECT_EQ(line["!BADKEY"], "odd");
  // With returned a new logger; the original is unchanged.
  EXPECT_FALSE(ParseLine(lines[1]).contains("component"));
}

TEST_F(LoggerTest, RecordsAreRedactedOnTheWayOut) {
  ::setenv("YOLVANEX_LOG_FORMAT", "json", 1);
  CapturedStderr err;
  // Each pair meets a different rule: "password" has a JSON rule of its own, "new_password" is
  // caught because the key contains the word, and "detail" is an ordinary key whose value matches
  // the token pattern, which also turns ": " into "=".
  New().Warn("auth.login_failed", "password", "hunter2", "new_password", "s3cret!", "detail",
             "token: abcdef");
  std::string text = err.Text();
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, Not(HasSubstr("s3cret!")));
  EXPECT_THAT(text, Not(HasSubstr("abcdef")));
  EXPECT_THAT(text, HasSubstr(R"("password":"<redacted:password>")"));
  EXPECT_THAT(text, HasSubstr(R"("new_password":"<redacted:password>")"));
  EXPECT_THAT(text, HasSubstr(R"("detail":"token=<redacted:secret>")"));
}

TEST_F(LoggerTest, FatalWritesTheRecordFlushesOutputAndExits) {
  auto dir = TempDir();
  std::string out_path = (dir / "stdout").string();
  ::setenv("YOLVANEX_LOG_FORMAT", "json", 1);
  // Fatal ends the process, so the statement runs in a child. The parent then checks the exit code
  // and matches the child's standard error against the pattern.
  EXPECT_EXIT(
      {
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        std::printf("banner before the end\n");  // sits in the stdio buffer
        New().Fatal(4, "db.migrate_failed", "store", "web");
      },
      ::testing::ExitedWithCode(4),
      R"(^\{"time":"[^"]+","level":"FATAL","msg":"db\.migrate_failed",.*"store":"web"\}
$)");
  // The banner gets here through the flush in ExitNow; with _exit alone it would be lost with the
  // child's buffer.
  auto out = core::ReadFile(out_path);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "banner before the end\n");
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  ::setenv("YOLVANEX_LOG_FORMAT", "json", 1);
  CapturedStderr err;
  Logger logger = New();
  constexpr int kThreads = 8;
  constexpr int kRecords = 1000;
  std::string padding(300, 'x');  // longer lines make torn writes likelier
  {
    // The threads are joined when the vector leaves this block, so all 8 * 1000 records are
    // written before the lines are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it; the logger and the padding are shared by
      // reference and outlive the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) logger.Info("load", "thread", t, "i", i, "pad", padding);
      });
    }
  }
  auto lines = err.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  // Holds the i expected next from each thread. It starts at 0 and rises by one with every line of
  // that thread, however the lines of other threads fall between.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    core::Json record = ParseLine(line);
    int t = record["thread"];
    // Each thread's records appear whole and in its own order.
    EXPECT_EQ(record["i"], next[t]++);
  }
}

TEST_F(LoggerTest, DefaultIsCreatedOnceAndReplacedBySetGlobal) {
  ::setenv("YOLVANEX_LOG_FORMAT", "json", 1);
  CapturedStderr err;
  Logger first = Default();
  // Handlers are compared by address: copies of a Logger share one handler, so equal pointers mean
  // that no second logger was built.
  EXPECT_EQ(Default().handler(), first.handler());

  Logger mine = New(WithServiceName("mine"));
  // The change is process-wide and outlasts this test: Default goes on returning this logger until
  // the next SetGlobal.
  SetGlobal(mine);
  EXPECT_EQ(Default().handler(), mine.handler());

  // A context without a logger falls back to the default.
  Context background;
  EXPECT_EQ(FromContext(background).handler(), mine.handler());
  Logger request = mine.With("request_id", "r1");
  Context with_logger = ToContext(background, request);
  EXPECT_EQ(FromContext(with_logger).handler(), request.handler());
  EXPECT_EQ(FromContext(background).handler(), mine.handler()) << "the parent is unchanged";

  // The only record of this test; it must show both the service set on the global logger and the
  // pair added by With.
  FromContext(with_logger).Info("handler.log");
  core::Json line = ParseLine(err.Lines().at(0));
  EXPECT_EQ(line["service"], "mine");
  EXPECT_EQ(line["request_id"], "r1");
}

TEST(EnvSettingsTest, LevelsAndBooleans) {
  // ERROR is the fallback throughout, so "ok" and "verbose" show it in use, while the empty and
  // blank texts show that they give INFO instead.
  struct LevelCase {
    const char* text;
    Level want;
  } levels[] = {
      {"", Level::kInfo},          {"  ", Level::kInfo},     {"debug", Level::kDebug},
      {"INFO", Level::kInfo},      {"warn", Level::kWarn},   {"Warning", Level::kWarn},
      {" error\n", Level::kError}, {"fatal", Level::kFatal}, {"ok", Level::kError},
      {"verbose", Level::kError},
  };
  for (const auto& c : levels) {
    EXPECT_EQ(envLvl(c.text, Level::kError), c.want) << '"' << c.text << '"';
  }

  // Where the text is understood, the fallback is the opposite of the result, so it cannot pass by
  // chance: "1" with false gives true, "0" with true gives false. Other texts give the fallback, "
  // 1" among them, since blanks are not trimmed here as they are for levels.
  struct BoolCase {
    std::optional<std::string> value;
    bool fallback;
    bool want;
  } bools[] = {
      {std::nullopt, true, true}, {"", false, false},   {"1", false, true},     {"T", false, true},
      {"True", false, true},      {"0", true, false},   {"FALSE", true, false}, {"yes", true, true},
      {"on", false, false},       {" 1", false, false},
  };
  for (const auto& c : bools) {
    ScopedEnv env("YOL_TEST_BOOL", c.value);
    EXPECT_EQ(envBool("YOL_TEST_BOOL", c.fallback), c.want) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace yolvanex::log
