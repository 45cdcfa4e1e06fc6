// A small server on the HTTP platform for the end-to-end tests and the
// benchmark. It prints "listening <address>" once it accepts, and on SIGTERM
// or SIGINT shuts down gracefully (15 s) and exits 0.
//
//   yol_http_testserver [--addr 127.0.0.1:PORT] [--cert F --key F]
//                       [--read-timeout-ms N] [--write-timeout-ms N]
//                       [--idle-timeout-ms N] [--io-threads N]
//
// Routes: /static (1 KiB of text), /json (a small JSON object),
// /sleep?ms=N, /echo (the request body back), /stream?chunks=N[&ms=M] ("cancelled"
// in place of the next chunk when the request's context ends in a pause).

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.h"
#include "http/status.h"

namespace {

using namespace yolvanex;

// The same bytes the benchmark's nginx serves from a file.
std::string StaticBody() {
  std::string body;
  const std::string_view line = "yolvanex static answer, one kibibyte of text for the benchmark.\n";
  while (body.size() + line.size() <= 1024) body += line;
  body.append(1024 - body.size(), '.');
  body.back() = '\n';
  return body;
}

constexpr std::string_view kJSON =
    R"({"status":"ok","data":{"id":42,"name":"example.com","active":true}})"
    "\n";

void Handle(http::ResponseWriter& w, http::Request& r) {
  static const std::string static_body = StaticBody();
  if (r.path == "/static") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(static_body);
  } else if (r.path == "/json") {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(kJSON);
  } else if (r.path == "/sleep") {
    int ms = std::atoi(r.Query().Get("ms").c_str());
    r.context().WaitFor(std::chrono::milliseconds(ms));
    (void)w.Write(r.context().Done() ? "cancelled\n" : "slept\n");
  } else if (r.path == "/echo") {
    auto body = http::ReadBody(r, 64 << 20);
    if (!body) {
      w.WriteHeader(http::kStatusBadRequest);
      (void)w.Write(body.error().message() + "\n");
      return;
    }
    (void)w.Write(*body);
  } else if (r.path == "/stream") {
    // ?ms=M apart makes a download that takes a while.
    int chunks = std::atoi(r.Query().Get("chunks").c_str());
    auto pause = std::chrono::milliseconds(std::atoi(r.Query().Get("ms").c_str()));
    for (int i = 0; i < chunks; ++i) {
      if (i > 0 && pause.count() > 0 && r.context().WaitFor(pause)) {
        (void)w.Write("cancelled\n");
        return;
      }
      if (!w.Write("chunk " + std::to_string(i) + "\n") || !w.Flush()) return;
    }
  } else {
    w.WriteHeader(http::kStatusNotFound);
    (void)w.Write("404 page not found\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  http::ServerConfig config;
  config.addr = "127.0.0.1:0";
  config.handler = Handle;
  config.error_log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  std::string cert, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--addr") {
      config.addr = value;
    } else if (flag == "--cert") {
      cert = value;
    } else if (flag == "--key") {
      key = value;
    } else if (flag == "--read-timeout-ms") {
      config.read_timeout = std::chrono::milliseconds(std::atoll(value.c_str()));
    } else if (flag == "--write-timeout-ms") {
      config.write_timeout = std::chrono::milliseconds(std::atoll(value.c_str()));
    } else if (flag == "--idle-timeout-ms") {
      config.idle_timeout = std::chrono::milliseconds(std::atoll(value.c_str()));
    } else if (flag == "--io-threads") {
      config.io_threads = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (!cert.empty() && !key.empty()) config.tls = http::TLSConfig{cert, key};

  // Signals are taken by one thread with sigwait; every other thread blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = http::Server::Listen(std::move(config));
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*server)->Addr().c_str());
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    auto ctx = core::Context::Background().WithTimeout(std::chrono::seconds(15));
    auto done = (*server)->Shutdown(ctx);
    std::printf("shutdown %s\n", done ? "ok" : done.error().c_str());
    std::fflush(stdout);
  });
  auto served = (*server)->Serve();
  waiter.join();
  if (!served && !http::IsServerClosed(served.error())) {
    std::fprintf(stderr, "serve: %s\n", served.error().c_str());
    return 1;
  }
  return 0;
}
