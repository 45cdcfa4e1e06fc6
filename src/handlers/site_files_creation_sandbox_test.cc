// A website's file request while another website is being created on a
// sandboxed host: the creation holds the host provisioning lock, so the file
// request waits until it ends.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "handlers/websites/site_host_fixture.h"

namespace yolvanex::handlers::testing {
namespace {

constexpr char kStarting[] = "/run/site-2-starting";

TEST_F(SiteHostTest, AFileRequestWaitsForAWebsiteBeingCreated) {
  CreateSite();
  // The second website's service takes 2 s to start, and says when it begins.
  sandbox::Reset();
  const auto listen = sandbox::FakeEffect::Listen("/run/yolvanex-site-2/php.sock");
  for (std::string verb : {"enable", "start"}) {
    std::vector<std::string> args = {verb, "yolvanex-site-2.service"};
    if (verb == "enable") args.insert(args.begin() + 1, "--now");
    sandbox::Answer(kSystemctl, {.args = args,
                                 .effects = {sandbox::FakeEffect::Write(kStarting, ""),
                                             sandbox::FakeEffect::Run({"sleep", "2"}), listen}});
  }
  AnswerSiteStarts();

  http::ResponseRecorder creating;
  auto request =
      http::NewRequest("POST", "/api/domains", R"({"dns":false,"domain":"example.org"})");
  auth::SetRequestIdentity(request,
                           {.claims = auth::SessionClaims(1, "yol_spark", "admin", 4'000'000'000)});
  std::thread creation([&] { web_.CreateDomain(creating, request); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(kStarting) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(kStarting)) << "the second website's service never started";

  const Answer listed = Call(&WebHandler::SiteFiles, "GET", {{"action", "list"}});
  // The creation wrote its answer before it let the lock go, so it is there
  // once the file request has had the lock.
  EXPECT_FALSE(creating.body().empty()) << "the file request ended while the creation still ran";
  creation.join();
  EXPECT_EQ(listed.code, 200) << listed.raw;
  EXPECT_EQ(listed.cache_control, "no-store");
  EXPECT_EQ(creating.code(), 200) << creating.body();
}

}  // namespace
}  // namespace yolvanex::handlers::testing
