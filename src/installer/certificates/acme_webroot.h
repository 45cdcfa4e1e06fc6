#pragma once

// The webroot a site's HTTP-01 challenges are answered from, <site>/etc/acme,
// which the generated web-server configuration serves at
// /.well-known/acme-challenge/ for the site's domain.

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace yolvanex::installer {

struct ACMEWebroot {
  std::string path;  // <site>/etc/acme
  // <site>/etc/acme/.well-known/acme-challenge, reached without following links.
  core::Fd challenge_dir;
};

// Makes <site>/etc root's (group kept) with mode 0750 and the ACL entry
// "u:www-data:--x", and <site>/etc/acme, its .well-known and
// .well-known/acme-challenge root:root 0755. Everything is reached from "/"
// through directory handles, each element opened without following links,
// so that a site directory's owner who swaps a link in for etc (or anything
// above or below it) is refused ("unsafe directory ancestor: <element>")
// rather than followed.
core::Result<ACMEWebroot> openACMEWebroot(std::string_view document_root);

// openACMEWebroot, giving the webroot's path.
core::Result<std::string> prepareACME(std::string_view document_root);

}  // namespace yolvanex::installer
