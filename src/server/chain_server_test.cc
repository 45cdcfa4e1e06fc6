// The chain and the application's files behind the real HTTP server on
// 127.0.0.1, fetched with libcurl as a browser would.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "http/in_process_server.h"
#include "http/server.h"
#include "log/test_log.h"
#include "log/test_support.h"
#include "server/build_hash.h"
#include "server/chain.h"
#include "server/static_files.h"
#include "ui/spa.h"
#include "ui/test_fixture.h"

namespace yolvanex::server {
namespace {

using log::testing::ScopedEnv;

// One answer as the client saw it. `code` stays 0 when the transfer fails before any status line
// arrives.
struct Fetched {
  long code = 0;
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;
  // An absent header and an empty one both come back as an empty text, so the tests look at
  // `headers.count` where absence itself is the point.
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// libcurl may hand over one body in several pieces, so each is appended. Returning anything but
// the full byte count would make curl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Runs once per header line, the status line and the closing blank line included; both lack a
// colon and are passed over. "Content-Type: text/html\r\n" is stored as "content-type" with
// "text/html", and a repeated name keeps its last value.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // The cast to unsigned char is needed because std::tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = std::string(value);
  }
  return size * n;
}

// `compressed` asks for every encoding curl can decode and has it decoded.
Fetched Fetch(int port, const std::string& path, bool compressed, bool head = false,
              const char* range = nullptr) {
  Fetched f;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f.headers);
  // Seconds; a server that stops answering fails the test instead of hanging it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // Without this option curl sends no Accept-Encoding and leaves the body as received, which gives
  // the tests their uncompressed reference.
  if (compressed) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Makes curl send HEAD and not wait for a body, whatever Content-Length says.
  if (head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (range != nullptr) curl_easy_setopt(curl, CURLOPT_RANGE, range);
  // EXPECT rather than ASSERT: a fatal assertion cannot be used in a function that returns a
  // value, and the cleanup below must run in either case.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << url;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.code);
  curl_easy_cleanup(curl);
  return f;
}

class ChainServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = ui::SPAFrom(ui::FixtureFiles());
    // Has to come before BuildHash() is read for the chain's options below.
    initBuildHash(*app);
    http::Handler files = staticFileServerNoRedirect(app);
    // Two fixed JSON paths take the place of the API; everything else goes to the static files.
    // The blanks inside the list keep the JSON valid and bring the body to 212 bytes.
    http::Handler router = [files](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/healthz" || r.path == "/api/items") {
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(std::string(R"({"items":[)") + std::string(200, ' ') + "]}");
        return;
      }
      files(w, r);
    };
    http::ServerConfig config;
    config.handler = WithMiddlewareChain(
        router, {.logger = log::testing::CapturingLogger(store_), .build_hash = BuildHash()});
    auto server = http::testing::ListenOnTestPort(std::move(config));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // Serve gets a thread of its own so that the test body can fetch from the same process.
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Close goes first: the thread does nothing but serve, so joining it while the server is still
  // open would block.
  void TearDown() override {
    server_->Close();
    serving_.join();
  }
  int port() const { return server_->Port(); }

  // Members are constructed before SetUp runs, so these settings are in place when the files are
  // loaded and the chain is built. Being declared before `server_`, they also outlast it.
  ScopedEnv no_override_{"YOLVANEX_SPA_OVERRIDE_DIR", std::nullopt};
  ScopedEnv no_tech_{"YOLVANEX_NO_TECH_BANNER", "0"};
  ScopedEnv neighbour_{"YOLVANEX_PANEL_NEIGHBOUR", "NATIVE"};
  std::shared_ptr<log::testing::RecordStore> store_ = std::make_shared<log::testing::RecordStore>();
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// Each path is fetched with and without compression; the encoding may differ, the decoded bytes
// may not.
TEST_F(ChainServerTest, TextIsCompressedForClientsThatAskImagesAreNot) {
  const std::string page = ui::ReadDiskFile(ui::FixtureDir() / "index.html");
  struct Case {
    const char* path;
    std::string encoding;
  };
  const Case cases[] = {
      {"/api/items", "gzip"},
      {"/", "gzip"},
      {"/_next/static/media/dot%201.png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Fetched plain = Fetch(port(), c.path, false);
    const Fetched packed = Fetch(port(), c.path, true);
    EXPECT_EQ(plain.code, 200);
    EXPECT_EQ(packed.code, 200);
    EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
    EXPECT_EQ(packed.Header("content-encoding"), c.encoding);
    EXPECT_EQ(packed.body, plain.body);  // as curl decoded it
  }
  // Compared with the file on disk too, since two equally wrong answers would pass the loop above.
  EXPECT_EQ(Fetch(port(), "/", true).body, page);
}

TEST_F(ChainServerTest, HeadAnswersLikeGetWithoutBody) {
  const Fetched get = Fetch(port(), "/healthz", false);
  const Fetched head = Fetch(port(), "/healthz", false, true);
  EXPECT_EQ(head.code, get.code);
  EXPECT_EQ(head.body, "");
  for (const char* name : {"content-type", "x-yol-build-hash", "cache-control",
                           "strict-transport-security", "x-frame-options"}) {
    EXPECT_EQ(head.Header(name), get.Header(name)) << name;
  }
}

// "/index.html" must be answered in place, without a redirect, and "/dashboard" with the index
// page of that folder.
TEST_F(ChainServerTest, BuildHashNamesTheServedPage) {
  const Fetched index = Fetch(port(), "/index.html", false);
  EXPECT_EQ(index.code, 200);
  EXPECT_EQ(index.headers.count("location"), 0u);
  EXPECT_EQ(index.Header("x-yol-build-hash"), BuildHash());
  EXPECT_EQ(index.Header("x-yol-build-when"), "2026-10-09");
  EXPECT_EQ(BuildHash().size(), 12u);
  const Fetched folder = Fetch(port(), "/dashboard", false);
  EXPECT_EQ(folder.code, 200);
  EXPECT_EQ(folder.body, ui::ReadDiskFile(ui::FixtureDir() / "dashboard/index.html"));
}

TEST_F(ChainServerTest, RangesAreSentUncompressed) {
  const std::string page = ui::ReadDiskFile(ui::FixtureDir() / "index.html");
  // Compression is asked for on purpose: the range counts bytes of the plain file, so an encoded
  // answer would not match it. "2-5" includes both ends, which makes four bytes, hence substr(2,
  // 4).
  const Fetched part = Fetch(port(), "/", true, false, "2-5");
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.headers.count("content-encoding"), 0u);
  EXPECT_EQ(part.body, page.substr(2, 4));
}

}  // namespace
}  // namespace yolvanex::server
