#pragma once

// nginx (Debian's nginx-light) as the web server a site's HTTP-01 challenge
// is served by: on 127.0.0.1 (port 80 in a private network namespace), its
// workers as www-data, serving a site's ACME webroot at
// /.well-known/acme-challenge/ for the site's name as the generated
// configuration of the real web server does, and redirecting everything else
// to HTTPS. Started in a directory the caller gives, stopped by its pid.

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace yolvanex::peers {

struct NginxOptions {
  std::string dir;  // configuration, pid file, logs and temporary files
  int port = 80;
  std::string server_name;  // the site's domain
  std::string webroot;      // <site>/etc/acme
};

class Nginx {
 public:
  explicit Nginx(NginxOptions options) : options_(std::move(options)) {}
  ~Nginx() { Stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  core::Status Start();
  void Stop();

  pid_t pid() const { return pid_; }
  std::string log() const { return options_.dir + "/error.log"; }

 private:
  NginxOptions options_;
  pid_t pid_ = -1;
};

}  // namespace yolvanex::peers
