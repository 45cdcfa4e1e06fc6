#pragma once

// The pages the web server shows visitors of a hosted website when it answers
// 403, 404, 500, 502 or 503 itself.

#include <string>

#include "core/error.h"

namespace yolvanex::templates {

// What the error page shows; First, Middle and Last are the status digits,
// the middle one drawn in the accent colour.
struct ErrorPage {
  int Code = 0;
  std::string Title;
  std::string Description;
  std::string Advice;
  std::string First;
  std::string Middle;
  std::string Last;
};

// The self-contained HTML page of a status, or "unsupported YOL error code N".
core::Result<std::string> RenderErrorPage(int code);

}  // namespace yolvanex::templates
