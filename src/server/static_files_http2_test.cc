// A large file of the static file server fetched over HTTP/2 from the real
// HTTPS server: the stream's flow control and back-pressure must hand over
// every byte, in order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "http/in_process_server.h"
#include "http/server.h"
#include "http/test_client.h"
#include "server/static_files.h"
#include "ui/dir_fs.h"

namespace yolvanex::server {
namespace {

std::string Digest(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

TEST(StaticFilesOverHttp2, LargeFileKeepsItsDigestAndHeadHasNoBody) {
  const std::string dir = http::testing::TempDir();
  std::string content(10 << 20, '\0');
  uint32_t x = 2463534242;  // xorshift: no run of bytes repeats the way a pattern would
  for (char& c : content) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::ofstream(dir + "/big.bin", std::ios::binary) << content;

  const auto pair = http::testing::MakeSelfSigned(dir, "", "localhost");
  http::ServerConfig config;
  config.tls = http::TLSConfig{pair.cert, pair.key};
  config.handler = staticFileServerNoRedirect(std::make_shared<ui::DirFS>(dir));
  auto server = http::testing::ListenOnTestPort(std::move(config));
  ASSERT_TRUE(server) << server.error().message();
  std::thread serving([&] { (void)(*server)->Serve(); });
  const std::string url = "https://127.0.0.1:" + std::to_string((*server)->Port()) + "/big.bin";

  auto got = http::testing::Curl({"--http2"}, url);
  auto head = http::testing::Curl({"--http2", "-I"}, url);
  (*server)->Close();
  serving.join();

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status_line.substr(0, 10), "HTTP/2 200");
  EXPECT_EQ(got->body.size(), content.size());
  EXPECT_TRUE(Digest(got->body) == Digest(content)) << "the file changed on its way";
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(head->body, "");
}

}  // namespace
}  // namespace yolvanex::server
