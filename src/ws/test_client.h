#pragma once

// A WebSocket client over TLS for the tests of /ws: dials 127.0.0.1,
// upgrades with the given request fields and reads and writes text frames,
// each operation bounded by a time-out.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace yolvanex::ws::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  ~Client();
  // Connects, completes the TLS handshake and upgrades GET `target`.
  static core::Result<std::unique_ptr<Client>> Dial(int port, const Fields& fields,
                                                    std::string target = "/ws");

  // The next message; an error when the connection ends or nothing came
  // within `timeout` (kind kDeadlineExceeded; the connection is closed then).
  core::Result<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  core::Status Write(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

  class Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace yolvanex::ws::testing
