/*
 * Tests the routing layer in two ways: through whole lookups over the embedded fixture, and
 * through the template functions alone. Served turns a lookup into the text a client would get, so
 * most routes can be checked by comparing with page files on disk. Small hand-made tables cover
 * what the fixture cannot show, such as a tree without a root page.
 */
#include "ui/spa_fs.h"

#include <gtest/gtest.h>

#include "ui/test_fixture.h"

namespace yolvanex::ui {
namespace {

// What the static file handler ends up sending for a name: the file, or the
// index page of a folder.
std::string Served(const core::FileSystem& tree, const std::string& name) {
  auto file = tree.Open(name);
  if (!file) return "error: " + file.error().message();
  if ((*file)->Stat()->is_dir) {
    // The index page is requested under the original name, so the mapping runs twice:
    // "websites/42" opens the placeholder folder, then "websites/42/index.html" maps to the
    // placeholder's index.html.
    file = tree.Open(name == "." ? "index.html" : name + "/index.html");
    if (!file) return "error: " + file.error().message();
  }
  return ReadAll(**file);
}

std::shared_ptr<const core::FileSystem> FixtureTree() {
  // The full tree is a temporary, but the subtree's views point into the fixture table and stay
  // valid after it is gone.
  return std::make_shared<EmbeddedFS>(*EmbeddedFS(FixtureFiles()).Sub("dist"));
}

TEST(spaFS, MapsRoutesOntoTheirPages) {
  const spaFS spa(FixtureTree());
  const std::string root = ReadDiskFile(FixtureDir() / "index.html");
  const std::string website = ReadDiskFile(FixtureDir() / "websites/placeholder/index.html");
  const std::string website_dns =
      ReadDiskFile(FixtureDir() / "websites/placeholder/dns/index.html");
  const std::string reader = ReadDiskFile(FixtureDir() / "mailbox/placeholder/index.html");
  struct Case {
    const char* name;
    // Some cases bind to the strings above. The two pages read inside the table are temporaries,
    // which brace initialization keeps alive as long as the array.
    const std::string& want;
  };
  const Case cases[] = {
      {".", root},
      {"index.html", root},
      {"dashboard", ReadDiskFile(FixtureDir() / "dashboard/index.html")},
      {"_next/static/app.js", ReadDiskFile(FixtureDir() / "_next/static/app.js")},
      {"websites/42", website},
      {"websites/42/index.html", website},
      {"websites/42/dns", website_dns},
      {"websites/example.com/dns", website_dns},
      {"websites/42/dns/index.html", website_dns},
      {"websites/placeholder/dns", website_dns},
      {"websites/42/unknown", root},
      {"websites/42/dns/extra", root},
      {"websites/-42/dns", root},
      {"mailbox/7", reader},
      {"mailbox/7/index.html", reader},
      {"mailbox/a@b.c", reader},
      {"mailbox/07", root},
      {"mailbox/7/extra", root},
      {"no/such/page", root},
      {"_next/missing.js", root},
      // Folders without an index page are never listed.
      {"_next", root},
      {"_next/static", root},
      {"monaco/vs", root},
      {"../etc/passwd", root},
  };
  // For "websites/42/dns/extra" the fourth part is not index.html, so no template applies and the
  // root page is served. "_next" is a real folder, but without an index page OpenPage treats it as
  // missing, with the same outcome.
  for (const Case& c : cases) {
    EXPECT_EQ(Served(spa, c.name), c.want) << c.name;
  }
}

TEST(spaFS, RootPageKeepsItsOwnNameForContentType) {
  const spaFS spa(FixtureTree());
  auto file = spa.Open("no/such/page.js");
  ASSERT_TRUE(file);
  // The file reports the name it was opened by inside the tree, so a request ending in .js still
  // shows an HTML name when the root page answers it.
  EXPECT_EQ((*file)->Stat()->name, "index.html");
}

TEST(spaFS, WithoutRootPageTheFirstErrorStands) {
  // The sizes are given by hand and must match the text: "dist/app.js" has 11 characters. The
  // table is used without Sub, so no index.html exists at its root.
  const EmbeddedEntry entries[] = {{"dist/app.js", 11, "x", 1}};
  const spaFS spa(std::make_shared<EmbeddedFS>(entries));
  auto file = spa.Open("page");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open page: file does not exist");
  // A placeholder that is missing gives its own error, not the root page.
  auto website = spa.Open("websites/42");
  ASSERT_FALSE(website);
  EXPECT_EQ(website.error().message(), "open websites/placeholder: file does not exist");
}

TEST(Templates, MapConcreteRoutesOntoPlaceholders) {
  struct Case {
    const char* name;
    // An empty optional means that the route does not match that template.
    std::optional<std::string> website, mailbox;
  };
  const Case cases[] = {
      {"websites/42", "websites/placeholder", {}},
      {"/websites/42/", "websites/placeholder", {}},
      {"websites/a.b-c/ssl/index.html", "websites/placeholder/ssl/index.html", {}},
      {"websites/42/vhost", "websites/placeholder/vhost", {}},
      {"websites", {}, {}},
      {"websites//dns", {}, {}},
      {"websites/a_b/dns", {}, {}},
      {"websites/42/index.html/x", {}, {}},
      {"mailbox/1", {}, "mailbox/placeholder"},
      {"/mailbox/x.y_z-1@mail.example.com/index.html", {}, "mailbox/placeholder/index.html"},
      {"mailbox/placeholder/", {}, "mailbox/placeholder"},
      {"mailbox/0", {}, {}},
      {"mailbox/a@b/c", {}, {}},
      {"mailbox/7/index.htm", {}, {}},
  };
  // Both functions run on each name, which also shows that no listed path matches both templates.
  // "websites/42/index.html/x" has four parts, but its third is not a section, so it is refused;
  // "/websites/42/" matches because outer slashes are trimmed first.
  for (const Case& c : cases) {
    EXPECT_EQ(websiteTemplate(c.name), c.website) << c.name;
    EXPECT_EQ(mailboxTemplate(c.name), c.mailbox) << c.name;
  }
}

}  // namespace
}  // namespace yolvanex::ui
