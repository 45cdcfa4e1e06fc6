/*
 * Joins two constant pieces of HTML around kBrandName into one string and hands out a view of it.
 * The joining happens once, during static initialization, so a call neither renders nor allocates.
 * kBrandName goes in as it is, without escaping, so it has to be valid HTML text already. The
 * styles sit in the page itself and the step numbers come from a CSS counter, so a list item can
 * be added or moved without renumbering. The heading's id is also named by the section's
 * aria-labelledby, and the two must change together.
 */
#include "templates/server_welcome_page.h"

#include <string>

#include "templates/brand.h"

namespace yolvanex::templates {
namespace {

// Fixed text only: nothing of a request or a website reaches this page.
const std::string kServerWelcomeSource = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<meta name="color-scheme" content="light">
<title>Web server is running | yolVanex</title>
<style>
:root{color-scheme:light}
*{box-sizing:border-box}
html,body{margin:0;padding:0}
body{min-height:100vh;display:flex;flex-direction:column;font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:#111827;background-color:#f6f5f1;background-image:radial-gradient(circle at 15% 15%,rgba(37,99,235,.14),transparent 40%),radial-gradient(circle at 85% 85%,rgba(22,163,74,.12),transparent 45%)}
.top{display:flex;align-items:center;gap:12px;padding:20px 28px;font-weight:700;font-size:17px}
.logo{display:inline-flex;gap:1px;padding:6px 9px;border:3px solid #111827;border-radius:8px;background:#fff;box-shadow:3px 3px 0 #111827;font-weight:900;font-size:18px;letter-spacing:.5px}
.logo .y{color:#dc2626}.logo .o{color:#2563eb}.logo .l{color:#16a34a}
main{flex:1;display:flex;align-items:center;justify-content:center;padding:24px}
.card{width:100%;max-width:620px;padding:36px;background:#fff;border:4px solid #111827;border-radius:18px;box-shadow:10px 10px 0 #111827}
.badge{display:inline-flex;align-items:center;gap:8px;margin:0 0 16px;padding:6px 12px;font-size:13px;font-weight:700;color:#166534;background:#dcfce7;border:2px solid #166534;border-radius:999px}
.dot{width:9px;height:9px;border-radius:50%;background:#16a34a}
h1{margin:0 0 12px;font-size:28px;line-height:1.25}
p{margin:0 0 18px;font-size:16px;line-height:1.6;color:#374151}
ol{margin:0 0 22px;padding:0;list-style:none;counter-reset:step}
li{position:relative;margin:0 0 12px;padding:2px 0 0 44px;min-height:30px;font-size:16px;line-height:1.5;counter-increment:step}
li::before{content:counter(step);position:absolute;left:0;top:0;width:30px;height:30px;display:flex;align-items:center;justify-content:center;font-weight:800;color:#fff;background:#2563eb;border:2px solid #111827;border-radius:8px}
.notice{margin:0;padding:14px 16px;font-size:14px;color:#1f2937;background:#fef3c7;border:2px solid #111827;border-radius:10px;overflow-wrap:anywhere}
footer{padding:20px 28px 28px;text-align:center;font-size:13px;line-height:1.7;color:#4b5563}
footer p{margin:0;font-size:13px;color:#4b5563}
@media (max-width:600px){.card{padding:24px 20px;box-shadow:6px 6px 0 #111827}h1{font-size:23px}}
</style>
</head>
<body>
<header class="top">
<span class="logo" role="img" aria-label="YOL"><span class="y" aria-hidden="true">Y</span><span class="o" aria-hidden="true">O</span><span class="l" aria-hidden="true">L</span></span><span>yolVanex</span>
</header>
<main>
<section class="card" aria-labelledby="welcome-title">
<p class="badge"><span class="dot" aria-hidden="true"></span>Web server is responding</p>
<h1 id="welcome-title">This server is ready to host websites</h1>
<p>You are seeing the server's default landing page. It is not an individual website: the web server answers with this page when no website on this server matches the address you asked for.</p>
<ol>
<li>Add your website in the yolVanex panel.</li>
<li>Point the domain's DNS records to this server.</li>
<li>Publish your content to the website.</li>
</ol>
<p class="notice">Visit a website by its domain name, not by the server's IP address: the server picks the website to show from the name in the address bar.</p>
</section>
</main>
<footer>
<p><strong>Powered by yolVanex</strong></p>
<p>)" + std::string(kBrandName) +
                                         R"(</p>
</footer>
</body>
</html>
)";

}  // namespace

// The view points into kServerWelcomeSource and stays valid until static destruction, so callers
// may keep it without copying. It must not be called from the static initializer of another source
// file, since the string may not be built yet at that point. After that the string is constant,
// and threads can read it at the same time without a lock. HostPages repeats phrases of this page
// along with its robots and color-scheme values, and the page check compares those two metas for
// equality, so an edit to them belongs in both places.
std::string_view ServerWelcomePage() { return kServerWelcomeSource; }

}  // namespace yolvanex::templates
