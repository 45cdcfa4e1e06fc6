#pragma once

// The web application's routing layer over its file tree. The application is
// a static export with one page per route; routes with a variable part (a
// website, a mailbox) exist once as a "placeholder" page that every concrete
// path of the route maps onto, and any other path without a file gets the
// root page, which routes on the client side.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"

namespace yolvanex::ui {

class spaFS final : public core::FileSystem {
 public:
  explicit spaFS(std::shared_ptr<const core::FileSystem> inner) : inner_(std::move(inner)) {}

  // Real files win; then the website and mailbox placeholders; then the
  // root page, whatever was asked for. A folder without index.html counts as
  // missing, so that no folder of the application is ever listed.
  core::Result<std::unique_ptr<core::File>> Open(std::string_view name) const override;

 private:
  core::Result<std::unique_ptr<core::File>> OpenPage(std::string_view name) const;

  std::shared_ptr<const core::FileSystem> inner_;
};

// "websites/<id or domain>[/<section>][/index.html]" → the placeholder's name.
std::optional<std::string> websiteTemplate(std::string_view name);
// "mailbox/<id or address>[/index.html]" → the mailbox reader's name.
std::optional<std::string> mailboxTemplate(std::string_view name);

}  // namespace yolvanex::ui
