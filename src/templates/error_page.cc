/*
 * Turns a status code into a complete HTML page. While the program starts, the page source is
 * assembled with the brand name and parsed once into a template. Each RenderErrorPage call then
 * looks the code up in a fixed table, splits its digits, and hands the texts to that template as a
 * list matched by position. The field names, the placeholders in the source and the list of values
 * therefore have to change together.
 */
#include "templates/error_page.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "templates/brand.h"
#include "templates/page_template.h"

namespace yolvanex::templates {
namespace {

// The fixed texts of one status. The views point at string literals, so they stay valid for the
// whole run of the program.
struct KnownPage {
  int code;
  std::string_view title;
  std::string_view description;
  std::string_view advice;
};

// The codes listed here are the ones that can be rendered. The array size has to match the number
// of entries: with 6 and only five entries, the last would be filled with code 0 and empty texts,
// and RenderErrorPage(0) would return a blank page instead of an error.
constexpr std::array<KnownPage, 5> kKnownPages = {{
    {403, "Access Restricted", "You do not have permission to view this resource.",
     "Check the address or contact the website owner if you believe you should have access."},
    {404, "Page Not Found",
     "The page you are looking for is unavailable. It may have moved, or the address may be "
     "incorrect.",
     "Check the address or return to the website home page."},
    {500, "Something Went Wrong",
     "The website encountered an unexpected error and could not complete your request.",
     "Try again later. If the problem continues, contact the website owner."},
    {502, "Invalid Upstream Response",
     "The website received an invalid response from an upstream service.",
     "Please try again later. The website owner may need to check its application services."},
    {503, "Temporarily Unavailable",
     "The website cannot handle your request right now. It may be busy or undergoing "
     "maintenance.",
     "Please try again in a little while."},
}};

// The order here is the order in which the values are passed to Execute. Each name must be spelled
// as in its {{.Name}} placeholder, because a placeholder with a name that is not listed makes
// Parse fail and so stops the program at startup.
constexpr std::array<std::string_view, 7> kFields = {"Code",  "Title",  "Description", "Advice",
                                                     "First", "Middle", "Last"};

// The brand sits in fixed text, so it is spliced in when the source is
// assembled; only the record's fields go through the template.
const std::string kErrorPageSource = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<meta name="color-scheme" content="light dark">
<title>{{.Code}} - {{.Title}} | YOL</title>
<style>
*{box-sizing:border-box}
html,body{margin:0;padding:0}
body{min-height:100vh;display:flex;flex-direction:column;font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:#111827;background-color:#f6f5f1;background-image:radial-gradient(circle at 12% 18%,rgba(37,99,235,.16),transparent 42%),radial-gradient(circle at 88% 82%,rgba(22,163,74,.14),transparent 45%)}
.top{display:flex;align-items:center;justify-content:space-between;gap:16px;padding:20px 28px}
.brand{display:flex;align-items:center;gap:12px;font-weight:700;font-size:17px}
.logo{display:inline-flex;gap:1px;padding:6px 9px;border:3px solid #111827;border-radius:8px;background:#fff;box-shadow:3px 3px 0 #111827;font-weight:900;font-size:18px;letter-spacing:.5px}
.logo .y{color:#dc2626}.logo .o{color:#2563eb}.logo .l{color:#16a34a}
.tag{font-size:13px;font-weight:600;padding:6px 12px;border:2px solid #111827;border-radius:999px;background:#fff}
main{flex:1;display:flex;align-items:center;justify-content:center;padding:24px}
.card{width:100%;max-width:560px;padding:36px 36px 28px;background:#fff;border:4px solid #111827;border-radius:18px;box-shadow:10px 10px 0 #111827}
.badge{display:inline-block;margin:0 0 14px;padding:5px 12px;font-size:12px;font-weight:700;letter-spacing:.08em;text-transform:uppercase;border:2px solid #111827;border-radius:999px;background:#fef3c7}
.digits{margin:0;font-size:112px;line-height:1;font-weight:900;letter-spacing:-4px}
.digits .accent{color:#2563eb}
h1{margin:18px 0 10px;font-size:26px;line-height:1.25}
.description{margin:0 0 24px;font-size:16px;line-height:1.6;color:#374151}
.button{display:inline-block;padding:12px 20px;font-weight:700;color:#fff;text-decoration:none;background:#111827;border:3px solid #111827;border-radius:10px;box-shadow:4px 4px 0 #2563eb}
.button:hover,.button:focus{transform:translate(-1px,-1px);box-shadow:5px 5px 0 #2563eb}
.note{margin:26px 0 0;padding-top:16px;border-top:1px solid #e5e7eb;font-size:14px;line-height:1.55;color:#4b5563}
footer{padding:20px 28px 28px;text-align:center;font-size:13px;line-height:1.7;color:#4b5563}
footer p{margin:0}
@media (max-width:600px){.tag{display:none}.card{padding:26px 22px 22px;box-shadow:6px 6px 0 #111827}.digits{font-size:80px}}
@media (prefers-color-scheme:dark){
body{color:#f3f4f6;background-color:#0b1020;background-image:radial-gradient(circle at 12% 18%,rgba(59,130,246,.22),transparent 42%),radial-gradient(circle at 88% 82%,rgba(34,197,94,.16),transparent 45%)}
.logo,.tag{background:#111827;border-color:#f3f4f6;box-shadow:3px 3px 0 #f3f4f6}.tag{box-shadow:none;color:#f3f4f6}
.card{background:#111827;border-color:#f3f4f6;box-shadow:10px 10px 0 #f3f4f6}
.badge{color:#111827;border-color:#f3f4f6}
.digits .accent{color:#60a5fa}
.description{color:#d1d5db}.note{color:#9ca3af;border-top-color:#374151}
.button{color:#111827;background:#f3f4f6;border-color:#f3f4f6;box-shadow:4px 4px 0 #60a5fa}
footer{color:#9ca3af}
}
</style>
</head>
<body>
<header class="top">
<div class="brand"><span class="logo" role="img" aria-label="YOL"><span class="y" aria-hidden="true">Y</span><span class="o" aria-hidden="true">O</span><span class="l" aria-hidden="true">L</span></span><span>)" +
                                     std::string(kBrandName) + R"(</span></div>
<span class="tag">Powered by yolVanex</span>
</header>
<main>
<section class="card" aria-labelledby="error-title">
<p class="badge">Website response</p>
<p class="digits" aria-hidden="true">{{.First}}<span class="accent">{{.Middle}}</span>{{.Last}}</p>
<h1 id="error-title">{{.Code}}: {{.Title}}</h1>
<p class="description">{{.Description}}</p>
<a class="button" href="/">Go to Website Home</a>
<p class="note">{{.Advice}}</p>
</section>
</main>
<footer>
<p><strong>Powered by yolVanex</strong></p>
<p>Hosted with )" + std::string(kBrandName) +
                                     R"(</p>
<p>Website content and access are managed by this website's owner.</p>
</footer>
</body>
</html>
)";

// Parsed when the program starts: the source is fixed, so a fault in it is a
// programming error that must stop the program before it serves anything.
PageTemplate ParseOrDie() {
  // The first argument is the template's name, which appears in parse errors, as in "template:
  // yol-error: ...".
  auto parsed = PageTemplate::Parse("yol-error", kErrorPageSource, kFields);
  if (!parsed) {
    // This runs during static initialization, before main, so there is no caller to hand the error
    // to; it goes straight to stderr.
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    std::abort();
  }
  return std::move(*parsed);
}

// Has to stay below kErrorPageSource. Objects of one file that are initialized at run time are set
// up in the order of their definitions, so placed above it this would parse a string that is not
// yet constructed.
const PageTemplate kErrorTemplate = ParseOrDie();

}  // namespace

core::Result<std::string> RenderErrorPage(int code) {
  const KnownPage* known = nullptr;
  for (const KnownPage& page : kKnownPages) {
    // The scan does not stop at a match, so if a code were listed twice the later entry would win.
    if (page.code == code) known = &page;
  }
  // Codes outside the table, such as 418, end here; below this line `known` points at a table
  // entry.
  if (known == nullptr) return core::Fail("unsupported YOL error code {}", code);

  // The code is cut by position: 404 gives "4", "0" and "4". Last takes everything from the third
  // character on, and substr(2) would throw on a code of one digit, which the table lookup above
  // rules out as long as the table holds three-digit codes.
  const std::string digits = std::to_string(code);
  const ErrorPage page{
      .Code = code,
      .Title = std::string(known->title),
      .Description = std::string(known->description),
      .Advice = std::string(known->advice),
      .First = digits.substr(0, 1),
      .Middle = digits.substr(1, 1),
      .Last = digits.substr(2),
  };
  // Must follow the order of kFields, since the values carry no names: swapping two lines would
  // show one text in the other's place with no error. The size is taken from kFields, so one value
  // too many does not compile, but one too few leaves an empty string at the end.
  const std::array<std::string, kFields.size()> values = {std::to_string(page.Code),
                                                          page.Title,
                                                          page.Description,
                                                          page.Advice,
                                                          page.First,
                                                          page.Middle,
                                                          page.Last};
  // Execute escapes the values it inserts, so the texts in the table are written as plain text;
  // markup put there would show up as literal characters.
  return kErrorTemplate.Execute(values);
}

}  // namespace yolvanex::templates
