// The host's real Postfix and Dovecot as the mail tests prepare and start
// them, for the mailbox reader benchmark inside the host-path sandbox.
// Prints "ready" once both take connections and stops them when its
// standard input closes.
//
//   yol_bench_mail_host DIR

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "peers/managed_mail_host.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::optional<yolvanex::peers::MailHost> host;
  if (auto started = yolvanex::peers::StartManagedMailHost(argv[1], host); !started) {
    std::fprintf(stderr, "bench: the mail host did not start: %s\n",
                 started.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  host->Stop();
  return 0;
}
