/*
 * Collects seven rendered pages in one list: the two welcome pages, written out by hand, and five
 * error pages made in a loop over status codes. Each entry pairs the HTML with the values a check
 * compares it to, so a change of wording or metas in a page has to be repeated here. The list is
 * built anew on each call and the caller owns it.
 */
#pragma once

// The pages visitors of the hosted websites see, with what each must show:
// shared by the page checks and the browser test.

#include <map>
#include <string>
#include <vector>

#include "templates/error_page.h"
#include "templates/server_welcome_page.h"
#include "templates/welcome_page.h"

namespace yolvanex::templates {

struct HostPage {
  std::string name;
  std::string html;
  std::string robots;        // the robots meta's content; empty: none
  std::string color_scheme;  // the color-scheme meta's content
  // Phrases expected in the page, in the characters a reader sees rather than as HTML source.
  std::vector<std::string> texts;
};

inline std::vector<HostPage> HostPages() {
  std::vector<HostPage> pages = {
      {"server-welcome.html",
       std::string(ServerWelcomePage()),
       "noindex, nofollow",
       "light",
       {"Web server is responding", "This server is ready to host websites",
        "It is not an individual website", "Add your website in the yolVanex panel.",
        "Point the domain's DNS records to this server.", "Publish your content to the website.",
        "not by the server's IP address", "Powered by yolVanex"}},
      {"site-welcome.html",
       WelcomePage("a-very-long-subdomain-name.of-a-customer.example"),
       "",
       "light",
       {"Your website is ready.", "a-very-long-subdomain-name.of-a-customer.example",
        "Ready for your content"}},
  };
  // The map is ordered by code, so the error pages follow the welcome pages as 403.html, 404.html
  // and so on up to 503.html.
  const std::map<int, std::string> headings = {{403, "403: Access Restricted"},
                                               {404, "404: Page Not Found"},
                                               {500, "500: Something Went Wrong"},
                                               {502, "502: Invalid Upstream Response"},
                                               {503, "503: Temporarily Unavailable"}};
  for (const auto& [code, heading] : headings) {
    auto html = RenderErrorPage(code);
    // If RenderErrorPage gives nothing for a code, the entry stays in the list with empty HTML. It
    // then fails the meta checks under its own name instead of going missing.
    pages.push_back({std::to_string(code) + ".html",
                     html.value_or(""),
                     "noindex, nofollow",
                     "light dark",
                     {heading, "Go to Website Home", "Powered by yolVanex"}});
  }
  return pages;
}

}  // namespace yolvanex::templates
