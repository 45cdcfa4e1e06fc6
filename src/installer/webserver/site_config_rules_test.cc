/*
 * Runs the validators for virtual-host text, .htaccess text and per-site PHP settings over one
 * table of inputs and compares the outcome with the message each row wants. The validators are
 * first wrapped to a common signature, text in and Status out, so a single loop can drive them. A
 * global environment sets the deadline of the rewrite-pattern check before the tests start and
 * resets it after them. Field splitting returns a list rather than a verdict, so it has a test of
 * its own.
 */
#include "installer/webserver/site_config_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace yolvanex::installer {
namespace {

using Rule = std::function<core::Status(std::string_view)>;

// The cases compile patterns with the real grep, which a loaded machine once
// took longer than the check's second to start: what they test is the
// verdict, so its deadline is one no machine misses.
class GenerousPatternChecks : public ::testing::Environment {
 public:
  // Googletest calls this before the first test, so the rules that reach grep from the table
  // already run under the one-minute deadline.
  void SetUp() override { testing::SetRewritePatternCheckDeadline(std::chrono::minutes(1)); }
  // No earlier deadline is remembered: the setter gets a value-initialized argument, not a saved
  // one.
  void TearDown() override { testing::SetRewritePatternCheckDeadline({}); }
};
// Registration happens during static initialization, which puts it ahead of the test run.
// Googletest takes ownership of the object and deletes it, so nothing here may do so. The pointer
// exists only to give the call a place at namespace scope.
const auto* const kGenerousPatternChecks =
    ::testing::AddGlobalTestEnvironment(new GenerousPatternChecks);

// Holding the rules as std::function lets plain functions and lambdas with a fixed extra argument
// sit in the same column of the table.
const Rule kText = ValidateConfigText;
// The two quote rules differ only in the character that ends the scan of a line, so the text "a #
// it's" passes this one and fails the next with an open single quote.
const Rule kHashQuotes = [](std::string_view t) { return validateConfigQuotes(t, '#'); };
const Rule kIniQuotes = [](std::string_view t) { return validateConfigQuotes(t, ';'); };
const Rule kVhost = ValidateVhostCustom;
const Rule kHtaccess = ValidateHtaccess;
// The directory given here must stay the same as the one spelled in kProtectedRest. The required
// error_log value is a path below it, so changing one alone would turn the accepting PHP rows into
// failures.
const Rule kPhp = [](std::string_view t) {
  return ValidateSitePHPINI(t, "/srv/yolvanex/sites/example.com");
};

// The protected settings of the site, expose_php apart.
const std::string kProtectedRest =
    "log_errors = On\n"
    "session.cookie_httponly = 1\n"
    "error_log = /srv/yolvanex/sites/example.com/logs/php-error.log\n"
    "session.save_path = /srv/yolvanex/sites/example.com/tmp\n"
    "upload_tmp_dir = /srv/yolvanex/sites/example.com/tmp\n";

// `lines` first, then every protected setting.
std::string Php(std::string_view lines) {
  return std::string(lines) + "\nexpose_php = off\n" + kProtectedRest;
}

// The line must bring its own line feed, as kFileTest does, or the copies would run together into
// one line. A count of zero gives an empty string.
std::string Repeat(std::string_view line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

// Rows are written as plain brace lists, so the field order here is the order of values in the
// table. A row that stops after the fourth value keeps `prefix` false and is compared in full.
struct Case {
  std::string name;
  Rule rule;
  std::string text;
  std::string want;     // empty: the text passes
  bool prefix = false;  // `want` is the start of the message (grep words the rest)
};

// The virtual-host rule spells the number 200 in its message instead of deriving it from
// kRewritePatternLimit, so a change of the limit has to be made in the constant, the message and
// the 200 and 201 rows together.
constexpr std::string_view kTooManyRewrites =
    "at most 200 rewrite patterns are supported per configuration";
// Three causes share this message, so the message alone can't tell which check refused a text. The
// rows that use it therefore break just one condition each: one byte too many, a NUL byte, or the
// byte FF, which never occurs in UTF-8.
constexpr std::string_view kNotText =
    "configuration must be UTF-8 text without NUL bytes, at most 128 KiB";
// A lone "}" at the top also gets this message rather than the one for an unmatched brace, because
// the first word of a line is judged before its braces are counted.
constexpr std::string_view kTopLevel =
    "custom top-level sections must be index, rewrite, expires, or context";
// The message real grep gives for an unbalanced parenthesis.
constexpr std::string_view kPcreParen =
    "rewrite PCRE check failed: exit status 2 /usr/bin/grep: missing closing parenthesis";
// A file test: it would not compile as a pattern, so passing shows that it
// was never handed to grep.
constexpr std::string_view kFileTest = "RewriteCond %{REQUEST_FILENAME} !-f(\n";

// Limits are tested in pairs, the last accepted value next to the first refused one:
// kConfigTextLimit bytes and one more, 200 rewrites and 201. The rewrite pairs use kFileTest,
// which needs no grep, so they don't start hundreds of processes.
TEST(SiteConfigRulesTest, Table) {
  // Some rows depend on details of their input. The NUL text passes its length, 3, because a
  // string built from the bare literal would stop after "a". In the first-hash row the quotes
  // balance, but the cut leaves `RewriteRule "^a`, two fields with no target. The huge size has 23
  // digits, beyond 64 bits, and must still give the range message. The look-alike key holds the
  // Kelvin sign, which Unicode lowercasing turns into "k", so it must not be taken for the
  // protected key. The any-case row drops the first line of kProtectedRest to avoid repeating
  // log_errors.
  const std::vector<Case> cases = {
      {"text at the limit", kText, std::string(kConfigTextLimit, 'a'), ""},
      {"text past the limit", kText, std::string(kConfigTextLimit + 1, 'a'), std::string(kNotText)},
      {"text with NUL", kText, std::string("a\0b", 3), std::string(kNotText)},
      {"text not UTF-8", kText, "a\xff", std::string(kNotText)},
      {"every validator checks the text first", kPhp, Php("\xff"), std::string(kNotText)},

      {"quote open at line end", kHashQuotes, "a 'b'\nc \"d\n", "line 2: missing closing \" quote"},
      {"single quote named", kIniQuotes, "k = 'v", "line 1: missing closing ' quote"},
      {"escaped quote", kHashQuotes, "a \\\"b\n'\\''", ""},
      {"quote inside a comment", kHashQuotes, "a # it's", ""},
      {"comment character is per format", kIniQuotes, "a # it's",
       "line 1: missing closing ' quote"},
      {"hash inside quotes", kHashQuotes, "RewriteRule \"^a#b\" /x", ""},
      {"quotes never span lines", kHashQuotes, "a \"b\nc\"", "line 1: missing closing \" quote"},

      {"vhost section", kVhost, "rewrite {\n  enable 1\n}\n", ""},
      {"vhost allowed sections", kVhost,
       "# ours\nindex {\n  useServer 0\n}\nexpires {\n}\ncontext /a/ {\n  allowBrowse 1\n}", ""},
      {"vhost cuts at the first hash", kVhost, "rewrite {\n  RewriteRule \"^a#b\" /x\n}",
       "rewrite directive requires a pattern and target"},
      {"vhost top-level directive", kVhost, "enable 1", std::string(kTopLevel)},
      {"vhost acme context", kVhost, "context /.well-known/acme-challenge {\n}",
       "the ACME challenge context is managed by yolVanex"},
      {"vhost nested managed directive", kVhost, "context / {\n  DocRoot /tmp\n}",
       "directive \"docroot\" is managed by yolVanex and cannot be overridden"},
      {"vhost managed directive at top", kVhost, "ExtProcessor x {\n}",
       "directive \"extprocessor\" is managed by yolVanex and cannot be overridden"},
      {"vhost unclosed section", kVhost, "rewrite {\n  enable 1\n",
       "unclosed configuration section"},
      {"vhost closing brace first", kVhost, "}\n", std::string(kTopLevel)},
      {"vhost unmatched brace", kVhost, "index { } }", "unmatched closing brace"},
      {"vhost rewrite pattern checked", kVhost, "rewrite {\n  RewriteRule ^(a /x\n}",
       std::string(kPcreParen), true},
      {"vhost rewrite at the top level", kVhost, "RewriteRule ^a$ /b", std::string(kTopLevel)},
      {"vhost 200 rewrites", kVhost, "rewrite {\n" + Repeat(kFileTest, 200) + "}", ""},
      {"vhost 201 rewrites", kVhost, "rewrite {\n" + Repeat(kFileTest, 201) + "}",
       std::string(kTooManyRewrites)},

      {"htaccess wrappers in sequence", kHtaccess,
       "# generated\n<IfModule mod_rewrite.c>\n  RewriteEngine On\n</IfModule>\n\n"
       "<ifmodule MOD_REWRITE.C>\nRewriteBase /app/\n</IFMODULE>\n",
       ""},
      {"htaccess nested wrapper", kHtaccess, "<IfModule mod_rewrite.c>\n<IfModule mod_rewrite.c>",
       "line 2: only a mod_rewrite.c wrapper is supported"},
      {"htaccess other module", kHtaccess, "<IfModule mod_headers.c>",
       "line 1: only a mod_rewrite.c wrapper is supported"},
      {"htaccess wrapper with a space", kHtaccess, "<IfModule mod_rewrite.c >",
       "line 1: only a mod_rewrite.c wrapper is supported"},
      {"htaccess closing without opening", kHtaccess, "\n</IfModule>",
       "line 2: unmatched IfModule wrapper"},
      {"htaccess unclosed wrapper", kHtaccess, "<IfModule mod_rewrite.c>\nRewriteEngine off",
       "unclosed IfModule wrapper"},
      {"htaccess other directive", kHtaccess, "RewriteEngine On\nOptions -Indexes",
       "line 2: OpenLiteSpeed .htaccess supports rewrite directives here, not \"Options\""},
      {"htaccess relative base", kHtaccess, "RewriteBase app/",
       "line 1: RewriteBase requires an absolute URL path"},
      {"htaccess engine value", kHtaccess, "RewriteEngine yes",
       "line 1: RewriteEngine must be On or Off"},
      {"htaccess hash later in a line is content", kHtaccess, "RewriteEngine On # note",
       "line 1: RewriteEngine must be On or Off"},
      {"htaccess rules", kHtaccess,
       "RewriteCond %{REQUEST_URI} !^/(wp-admin|api)/\n"
       "RewriteRule ^(.*)$ index.php?q=$1 [L,QSA]\n",
       ""},
      {"htaccess file test skips grep", kHtaccess, std::string(kFileTest), ""},
      {"htaccess condition pattern is the third field", kHtaccess, "rewritecond (( ^www$", ""},
      {"htaccess bad condition pattern", kHtaccess, "RewriteCond %{HTTP_HOST} ^(www",
       "line 1: " + std::string(kPcreParen), true},
      {"htaccess bad rule pattern", kHtaccess, "\nRewriteRule !^(a index.php",
       "line 2: " + std::string(kPcreParen), true},
      {"htaccess rule without target", kHtaccess, "RewriteRule ^a",
       "line 1: rewrite directive requires a pattern and target"},
      {"htaccess 200 rewrites", kHtaccess, Repeat(kFileTest, 200), ""},
      {"htaccess 201 rewrites", kHtaccess, Repeat(kFileTest, 201), std::string(kTooManyRewrites)},

      {"php protected settings", kPhp, Php("; site settings\n"), ""},
      {"php editable settings", kPhp,
       Php("memory_limit = \"256M\"\npost_max_size=1m\nupload_max_filesize = '1024M'\n"
           "max_execution_time = 300\nmax_input_time = 1\nmax_input_vars = 10000\n"
           "date.timezone = Europe/Paris\ndisplay_errors = off"),
       ""},
      {"php empty time zone", kPhp, Php("date.timezone ="), ""},
      {"php expose_php in any case", kPhp, "Expose_PHP=Off\n" + kProtectedRest, ""},
      {"php on in any case", kPhp,
       "expose_php = OFF\nLOG_ERRORS = oN\n" + kProtectedRest.substr(kProtectedRest.find('\n') + 1),
       ""},
      {"php section header", kPhp, Php("[PHP]"),
       "line 1: expected a unique key=value setting without INI sections"},
      {"php hash comment", kPhp, Php("# note"),
       "line 1: expected a unique key=value setting without INI sections"},
      {"php repeated key", kPhp, Php("memory_limit = 128M\nMemory_Limit = 256M"),
       "line 2: expected a unique key=value setting without INI sections"},
      {"php memory below range", kPhp, Php("memory_limit = 8M"),
       "memory_limit must be between 16M and 1024M"},
      {"php memory above range", kPhp, Php("memory_limit = 1025M"),
       "memory_limit must be between 16M and 1024M"},
      {"php huge size", kPhp, Php("post_max_size = 99999999999999999999999M"),
       "post_max_size must be between 1M and 1024M"},
      {"php gigabytes", kPhp, Php("memory_limit = 1G"),
       "memory_limit must use megabytes, e.g. 128M"},
      {"php leading zero", kPhp, Php("upload_max_filesize = 064M"),
       "upload_max_filesize must use megabytes, e.g. 128M"},
      {"php zero size", kPhp, Php("post_max_size = 0M"),
       "post_max_size must use megabytes, e.g. 128M"},
      {"php count above range", kPhp, Php("max_input_vars = 10001"),
       "max_input_vars must be between 1 and 10000"},
      {"php time zero", kPhp, Php("max_execution_time = 0"),
       "max_execution_time must be between 1 and 300"},
      {"php time with unit", kPhp, Php("max_input_time = 30s"),
       "max_input_time must be between 1 and 300"},
      {"php time zone traversal", kPhp, Php("date.timezone = ../../etc/passwd"),
       "unknown date.timezone"},
      {"php time zone absolute", kPhp, Php("date.timezone = /usr/share/zoneinfo/UTC"),
       "unknown date.timezone"},
      {"php time zone unknown", kPhp, Php("date.timezone = Europe/Atlantis"),
       "unknown date.timezone"},
      {"php time zone directory", kPhp, Php("date.timezone = Europe"), "unknown date.timezone"},
      {"php display errors", kPhp, Php("display_errors = stderr"),
       "display_errors must be On or Off"},
      {"php protected value", kPhp, Php("session.cookie_httponly = On"),
       "session.cookie_httponly is protected; required value is 1"},
      {"php protected path", kPhp, Php("error_log = /tmp/php.log"),
       "error_log is protected; required value is "
       "/srv/yolvanex/sites/example.com/logs/php-error.log"},
      {"php protected on", kPhp, Php("log_errors = 1"),
       "log_errors is protected; required value is on"},
      {"php other key", kPhp, Php("short_open_tag = On"),
       "short_open_tag is not an editable per-site PHP setting"},
      {"php look-alike of a protected key", kPhp,
       "session.coo\u212Aie_httponly = 1\nexpose_php = off\n" + kProtectedRest,
       "session.coo\u212Aie_httponly is not an editable per-site PHP setting"},
      {"php missing protected setting", kPhp,
       "expose_php = off\n" + kProtectedRest.substr(0, kProtectedRest.rfind("upload_tmp_dir")),
       "protected setting upload_tmp_dir must remain present"},
  };
  // A failed expectation doesn't leave the loop, so one run reports every row that went wrong; the
  // row's name in the output tells which.
  for (const Case& c : cases) {
    // The status is kept in a variable because the branches below need both its verdict and its
    // error.
    core::Status got = c.rule(c.text);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() isn't called on
      // a status that holds none.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else if (got) {
      // An unexpected pass is caught before the message comparisons, which read error() and so
      // need a failed status.
      ADD_FAILURE() << c.name << ": passed, want " << c.want;
    } else if (c.prefix) {
      // Only the start is fixed here because what follows is grep's own output.
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want)) << c.name;
    } else {
      // Full equality also pins the line number and the quoting of names, which a looser match
      // would let slip.
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(SiteConfigRulesTest, FieldsSplitAtUnicodeWhiteSpace) {
  // A leading blank makes no empty field, and the space followed by U+2003 counts as one
  // separator. The no-break space U+00A0 splits as well, so the pattern ends at "^a" and four
  // fields come out.
  EXPECT_THAT(configFields(" RewriteRule\t^a\u00a0/b \u2003[L] "),
              ::testing::ElementsAre("RewriteRule", "^a", "/b", "[L]"));
  // The accented letter is the two bytes C3 A9. Splitting goes rune by rune, so the pair stays in
  // one field and only the plain space separates.
  EXPECT_THAT(configFields("a\xc3\xa9 b"), ::testing::ElementsAre("a\xc3\xa9", "b"));
}

}  // namespace
}  // namespace yolvanex::installer
