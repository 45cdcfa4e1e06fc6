/*
 * Writes an nginx configuration into the caller's directory, runs nginx on it and waits until that
 * very process listens on the port. The directory must exist before Start. The pid that Start
 * keeps is what Stop, also called by the destructor, later ends.
 */
#include "peers/nginx.h"

#include <fmt/format.h>

#include <fstream>

#include "peers/process.h"

namespace yolvanex::peers {

core::Status Nginx::Start() {
  const std::string& d = options_.dir;
  const std::string config = d + "/nginx.conf";
  // Doubled braces are fmt's escape for literal ones. With "daemon off" the spawned process stays
  // the master, so the pid kept is the one to watch and stop.
  std::ofstream(config) << fmt::format(
      "daemon off;\n"
      "master_process on;\n"
      "worker_processes 1;\n"
      "user www-data;\n"
      "pid {0}/nginx.pid;\n"
      "error_log {0}/error.log info;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "  access_log {0}/access.log;\n"
      "  client_body_temp_path {0}/body;\n"
      "  proxy_temp_path {0}/proxy;\n"
      "  fastcgi_temp_path {0}/fastcgi;\n"
      "  uwsgi_temp_path {0}/uwsgi;\n"
      "  scgi_temp_path {0}/scgi;\n"
      "  default_type application/octet-stream;\n"
      "  server {{\n"
      "    listen 127.0.0.1:{1} default_server;\n"
      "    server_name {2};\n"
      "    location /.well-known/acme-challenge/ {{\n"
      "      alias {3}/.well-known/acme-challenge/;\n"
      "      default_type text/plain;\n"
      "    }}\n"
      "    location / {{ return 301 https://$host$request_uri; }}\n"
      "  }}\n"
      "}}\n",
      d, options_.port, options_.server_name, options_.webroot);
  auto pid = Spawn({"/usr/sbin/nginx", "-p", d + "/", "-e", d + "/error.log", "-c", config}, log(),
                   nullptr);
  if (!pid) return core::Fail(pid.error());
  pid_ = *pid;
  // A time-out leaves pid_ set, so Stop still ends the server; an early exit resets it to -1.
  return WaitForPort(options_.port, pid_, "nginx", log());
}

void Nginx::Stop() { StopPid(pid_); }

}  // namespace yolvanex::peers
