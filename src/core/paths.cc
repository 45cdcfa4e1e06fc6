/*
 * Works on paths purely as text, resolving "." and ".." without looking at the file system, so
 * symbolic links play no part. Clean gives the normal form that Join, Dir, Abs and Rel build on,
 * and Rel's walk by components depends on it. Only Abs asks the system for anything: the working
 * directory, for a relative path.
 */
#include "core/paths.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace yolvanex::core::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // r reads p while out grows. dotdot is the length of out that a ".." may not remove: the root
  // slash, or leading ".." elements already kept. For "../a/.." it is 2, so "a" goes and the first
  // ".." stays.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // Reading p[r + 1] was in range, since a final "." is taken by the branch above.
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
        // Go backs up to just before the slash, leaving none behind.
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : "";
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  // Keeping the slash makes "/b" give "/"; without it the text would be empty and Clean would
  // answer ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(SysError("getwd", errno));
  return Join(cwd, p);
}

bool HasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath), targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) {
    return Fail("Rel: can't make {} relative to {}", targpath, basepath);
  }
  const size_t bl = base.size(), tl = targ.size();
  // [b0, bi) and [t0, ti) bound the current component of each path. From "/a/b" to "/a/x", the
  // empty part before the root slash and then "a" match, which leaves both starts at 3.
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing back out of an unmatched ".." would take a directory name the text does not give.
  // Clean leaves ".." only at the front of a relative path, so checking the first unmatched
  // component is enough.
  if (base.compare(b0, bi - b0, "..") == 0) {
    return Fail("Rel: can't make {} relative to {}", targpath, basepath);
  }
  if (b0 != bl) {
    size_t seps = 0;
    // One ".." for each component left in base: "b/c" holds one slash and gives "../..".
    for (size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace yolvanex::core::path
