// Runs in the host-path sandbox: /etc/yolvanex and /usr/local are scratch
// trees, so the service's environment file and the neighbouring panels'
// directories can be made and removed freely.

#include "auth/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "auth/bootstrap_log.h"
#include "log/handler.h"
#include "log/logger.h"
#include "sandbox/sandbox.h"

namespace yolvanex::auth {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVariables[] = {
    "YOLVANEX_ENVIRONMENT",        "YOL_ENV",
    "YOLVANEX_DEV_ADMIN_PASSWORD", "YOLVANEX_NO_TECH_BANNER",
    "YOLVANEX_PANEL_NEIGHBOUR",    "YOLVANEX_CYBERPANEL_ENABLED",
};

using Env = std::map<std::string, std::string>;

class EnvironmentTest : public sandbox::SandboxTest {
 protected:
  void SetUp() override {
    sandbox::SandboxTest::SetUp();
    if (IsSkipped()) return;
    Reset({});
  }
  void TearDown() override {
    if (sandbox::Active()) Reset({});
  }

  // Exactly these variables of ours are set, and none of the paths exist.
  void Reset(const Env& env) {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    for (const char* path : {"/etc/yolvanex/yolvanex.env", "/usr/local/CyberCP",
                             "/usr/local/cpanel", "/usr/local/psa"}) {
      fs::remove_all(path);
    }
  }

  static void MakeFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "YOLVANEX_PORT=2083\n";
  }
};

TEST_F(EnvironmentTest, TheFirstSourceThatNamesAnEnvironmentDecides) {
  struct Case {
    Env env;
    bool env_file;
    std::string want;
  };
  const Case cases[] = {
      {{{"YOLVANEX_ENVIRONMENT", " Prod "}}, false, "production"},
      {{{"YOLVANEX_ENVIRONMENT", "DEV"}}, true, "development"},
      {{{"YOLVANEX_ENVIRONMENT", "staging"}, {"YOL_ENV", "prod"}}, false, "staging"},
      {{{"YOLVANEX_ENVIRONMENT", "production"}, {"YOLVANEX_DEV_ADMIN_PASSWORD", "x"}},
       false,
       "production"},
      {{{"YOLVANEX_ENVIRONMENT", "qa"}, {"YOL_ENV", "Staging"}}, false, "staging"},
      {{{"YOLVANEX_ENVIRONMENT", "qa"}}, true, "production"},
      {{{"YOL_ENV", "development"}}, true, "development"},
      {{{"YOL_ENV", "qa"}, {"YOLVANEX_DEV_ADMIN_PASSWORD", ""}}, true, "development"},
      {{}, true, "production"},
      {{}, false, "development"},
  };
  for (const Case& c : cases) {
    Reset(c.env);
    if (c.env_file) MakeFile(kServiceEnvFile);
    EXPECT_EQ(yolEnvironment(), c.want)
        << ::testing::PrintToString(c.env) << " file " << c.env_file;
  }
}

TEST_F(EnvironmentTest, TechnicalDetailsHideInProductionAndStagingUnlessToldOtherwise) {
  struct Case {
    std::optional<std::string> banner;
    std::string environment;
    bool want;
  };
  const Case cases[] = {
      {"Off", "production", false}, {" YES ", "development", true},  {"1", "dev", true},
      {"false", "staging", false},  {std::nullopt, "staging", true}, {std::nullopt, "prod", true},
      {std::nullopt, "dev", false}, {"maybe", "production", true},   {"maybe", "dev", false},
  };
  for (const Case& c : cases) {
    Env env{{"YOLVANEX_ENVIRONMENT", c.environment}};
    if (c.banner) env["YOLVANEX_NO_TECH_BANNER"] = *c.banner;
    Reset(env);
    EXPECT_EQ(NoTechBanner(), c.want) << c.banner.value_or("(unset)") << " in " << c.environment;
  }
}

TEST_F(EnvironmentTest, TheNeighbourComesFromTheVariableElseTheFirstDirectoryFound) {
  struct Case {
    std::optional<std::string> variable;
    std::vector<std::string> paths;
    std::string want;
  };
  const Case cases[] = {
      {" cpanel ", {"/usr/local/CyberCP/"}, "CPANEL"},
      {"native", {"/usr/local/psa/"}, "NATIVE"},
      {"Plesk", {}, "PLESK"},
      {"windows", {"/usr/local/CyberCP/"}, "CYBERPANEL"},
      {std::nullopt, {"/usr/local/psa/", "/usr/local/CyberCP/"}, "CYBERPANEL"},
      {std::nullopt, {"/usr/local/psa/", "/usr/local/cpanel/cpanel"}, "CPANEL"},
      {std::nullopt, {"/usr/local/psa"}, "PLESK"},  // a plain file counts as well
      {std::nullopt, {"/usr/local/cpanel/"}, "NATIVE"},
      {std::nullopt, {}, "NATIVE"},
  };
  for (const Case& c : cases) {
    Env env;
    if (c.variable) env["YOLVANEX_PANEL_NEIGHBOUR"] = *c.variable;
    Reset(env);
    for (const std::string& path : c.paths) {
      if (path.ends_with('/')) {
        fs::create_directories(path);
      } else {
        MakeFile(path);
      }
    }
    const std::string what =
        c.variable.value_or("(unset)") + " " + ::testing::PrintToString(c.paths);
    EXPECT_EQ(PanelNeighbour(), c.want) << what;
    EXPECT_EQ(CoexistenceReadOnly(), c.want != "NATIVE") << what;
  }
}

TEST_F(EnvironmentTest, APanelInstalledLaterIsSeenByTheNextCall) {
  EXPECT_EQ(PanelNeighbour(), "NATIVE");
  EXPECT_FALSE(CoexistenceReadOnly());
  fs::create_directories("/usr/local/CyberCP");
  EXPECT_EQ(PanelNeighbour(), "CYBERPANEL");
  EXPECT_TRUE(CoexistenceReadOnly());
}

TEST_F(EnvironmentTest, TheIntegrationSwitchTakesOnlyItsOwnWords) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  const Case cases[] = {{" YES ", true},    {"1", true},  {"On", true}, {"true", true},
                        {"enabled", false}, {"0", false}, {"", false},  {std::nullopt, false}};
  for (const Case& c : cases) {
    Env env{{"YOLVANEX_PANEL_NEIGHBOUR", "CPANEL"}};
    if (c.value) env["YOLVANEX_CYBERPANEL_ENABLED"] = *c.value;
    Reset(env);
    EXPECT_EQ(IsCyberPanelIntegrationEnabled(), c.want) << c.value.value_or("(unset)");
  }
}

// Keeps every record with its attributes as JSON values.
class RecordingHandler : public log::Handler {
 public:
  struct Line {
    log::Level level;
    std::string message;
    std::map<std::string, std::string> attrs;
  };
  explicit RecordingHandler(std::shared_ptr<std::vector<Line>> lines,
                            std::vector<log::Attr> base = {})
      : lines_(std::move(lines)), base_(std::move(base)) {}

  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& record) const override {
    Line line{record.level, std::string(record.message), {}};
    auto add = [&](const log::Attr& attr) { attr.value.AppendJSON(line.attrs[attr.key]); };
    for (const log::Attr& attr : base_) add(attr);
    for (const log::Attr& attr : record.attrs) add(attr);
    lines_->push_back(std::move(line));
  }
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr> attrs) const override {
    std::vector<log::Attr> base = base_;
    base.insert(base.end(), attrs.begin(), attrs.end());
    return std::make_shared<RecordingHandler>(lines_, std::move(base));
  }

 private:
  std::shared_ptr<std::vector<Line>> lines_;
  std::vector<log::Attr> base_;
};

TEST_F(EnvironmentTest, TheStartLineRecordsTheStateOnceWithoutCredentials) {
  Reset({{"YOLVANEX_ENVIRONMENT", " qa "},
         {"YOLVANEX_PANEL_NEIGHBOUR", "cyberpanel"},
         {"YOLVANEX_CYBERPANEL_ENABLED", "on"},
         {"YOLVANEX_CYBERPANEL_BASE_URL", " https://u:p@ss@h:1/x "},
         {"YOLVANEX_CYBERPANEL_INSECURE_SKIP_VERIFY", "TRUE "},
         {"YOLVANEX_PORT", " 2083 "}});
  MakeFile(kServiceEnvFile);
  auto lines = std::make_shared<std::vector<RecordingHandler::Line>>();
  const log::Logger logger(std::make_shared<RecordingHandler>(lines));

  LogBootstrapState(logger);
  LogBootstrapState(logger);

  ASSERT_EQ(lines->size(), 1u);
  const auto& line = lines->front();
  EXPECT_EQ(line.level, log::Level::kInfo);
  EXPECT_EQ(line.message, "panel coexistence state resolved");
  const std::map<std::string, std::string> want = {
      {"component", R"("auth.bootstrap")"},
      {"yol_env", R"("production")"},
      {"panel_neighbour", R"("CYBERPANEL")"},
      {"cyberpanel_api_enabled", "true"},
      {"cyberpanel_base_sanitized", R"("https://h:1/x")"},
      {"cyberpanel_insecure_skip_verify", "true"},
      {"env_file_exists", "true"},
      {"yolvanex_port_env", R"("2083")"},
  };
  EXPECT_EQ(line.attrs, want);
}

}  // namespace
}  // namespace yolvanex::auth
