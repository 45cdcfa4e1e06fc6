#include "mailreader/html_nesting.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace yolvanex::mailreader {
namespace {

enum class Ns { kHTML, kSVG, kMath };

// The kinds of element that end a walk down the open elements: the markers
// of the three scopes, special elements, tables, and what stops the search
// for an open list item or definition.
enum Floor { kDefaultScope, kButtonScope, kListScope, kSpecial, kTable, kLiStop, kDdStop, kFloors };

struct Open {
  std::string name;
  Ns ns;
  bool html_children;  // an integration point: what it holds is read as HTML
  // Looked up once when the element opens, as walks down the open elements
  // test them again and again.
  bool special = false;
  bool bounds_scope = false;  // of the default scope
  bool bounds_button_scope = false;
  bool bounds_list_scope = false;
  // For each kind of marker, the index of the nearest element at or below
  // this one that is such a marker (-1 when none is).
  long floor[kFloors];
};

bool In(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

bool IsVoid(std::string_view n) {
  return In(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
                "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool IsRawText(std::string_view n) { return In(n, {"script", "style", "textarea", "title"}); }

bool IsHeading(std::string_view n) { return In(n, {"h1", "h2", "h3", "h4", "h5", "h6"}); }

bool IsSpecial(const Open& e) {
  switch (e.ns) {
    case Ns::kSVG:
      return In(e.name, {"foreignobject", "desc", "title"});
    case Ns::kMath:
      return In(e.name, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
    case Ns::kHTML:
      return IsHeading(e.name) ||
             In(e.name, {"address",    "applet",   "area",       "article",  "aside",   "base",
                         "basefont",   "bgsound",  "blockquote", "body",     "br",      "button",
                         "caption",    "center",   "col",        "colgroup", "dd",      "details",
                         "dir",        "div",      "dl",         "dt",       "embed",   "fieldset",
                         "figcaption", "figure",   "footer",     "form",     "frame",   "frameset",
                         "head",       "header",   "hgroup",     "hr",       "html",    "iframe",
                         "img",        "input",    "keygen",     "li",       "link",    "listing",
                         "main",       "marquee",  "menu",       "meta",     "nav",     "noembed",
                         "noframes",   "noscript", "object",     "ol",       "p",       "param",
                         "plaintext",  "pre",      "script",     "search",   "section", "select",
                         "source",     "style",    "summary",    "table",    "tbody",   "td",
                         "template",   "textarea", "tfoot",      "th",       "thead",   "title",
                         "tr",         "track",    "ul",         "wbr",      "xmp"});
  }
  return false;
}

enum class Scope { kDefault, kButton, kListItem };

Open MakeOpen(std::string name, Ns ns, bool html_children) {
  Open e{std::move(name), ns, html_children};
  e.special = IsSpecial(e);
  if (ns != Ns::kHTML) {
    e.bounds_scope = e.special;  // the foreign scope markers are the special ones
  } else {
    e.bounds_scope = In(e.name, {"applet", "caption", "html", "table", "td", "th", "marquee",
                                 "object", "template"});
  }
  e.bounds_button_scope = e.bounds_scope || (ns == Ns::kHTML && e.name == "button");
  e.bounds_list_scope = e.bounds_scope || (ns == Ns::kHTML && (e.name == "ol" || e.name == "ul"));
  return e;
}

bool ClosesP(std::string_view n) {
  return IsHeading(n) ||
         In(n, {"address", "article", "aside",   "blockquote", "center",     "details", "dialog",
                "dir",     "div",     "dl",      "fieldset",   "figcaption", "figure",  "footer",
                "header",  "hgroup",  "main",    "menu",       "nav",        "ol",      "p",
                "search",  "section", "summary", "ul",         "pre",        "listing", "form",
                "li",      "dd",      "dt",      "plaintext",  "xmp"});
}

// Start tags that end foreign content.
bool BreaksOut(std::string_view n, bool font_attributes) {
  if (n == "font") return font_attributes;
  return IsHeading(n) ||
         In(n, {"b",   "big",   "blockquote", "body",  "br",    "center", "code",   "dd",
                "div", "dl",    "dt",         "em",    "embed", "head",   "hr",     "i",
                "img", "li",    "listing",    "menu",  "meta",  "nobr",   "ol",     "p",
                "pre", "ruby",  "s",          "small", "span",  "strong", "strike", "sub",
                "sup", "table", "tt",         "u",     "ul",    "var"});
}

struct Tag {
  std::string name;  // lower case
  bool end = false;
  bool self_closing = false;
  bool font_attributes = false;  // color, face or size
  bool html_encoding = false;    // encoding="text/html" or "application/xhtml+xml"
};

bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (Lower(s[i]) != lower[i]) return false;
  return true;
}

class Scanner {
 public:
  Scanner(std::string_view html, size_t limit) : in_(html), limit_(limit) {}

  bool Within() {
    while (pos_ < in_.size() && !over_) {
      size_t lt = in_.find('<', pos_);
      if (lt == std::string_view::npos) break;
      pos_ = lt;
      Markup();
    }
    return !over_;
  }

 private:
  bool At(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }
  void SkipPast(std::string_view s) {
    size_t i = in_.find(s, pos_);
    pos_ = i == std::string_view::npos ? in_.size() : i + s.size();
  }

  // pos_ is at a "<".
  void Markup() {
    ++pos_;
    if (At("!--")) return Comment();
    if (At("![CDATA[") && Foreign()) return SkipPast("]]>");
    if (At("!") || At("?")) return SkipPast(">");  // a bogus comment
    bool end = At("/");
    if (end) {
      ++pos_;
      if (At(">")) return void(++pos_);
      if (pos_ < in_.size() && !IsLetter(in_[pos_])) return SkipPast(">");
    }
    if (pos_ >= in_.size() || !IsLetter(in_[pos_])) return;  // a "<" in the text
    Tag tag;
    tag.end = end;
    if (!ReadTag(tag)) return;  // the text ended inside the tag: it is dropped
    if (tag.end)
      EndTag(tag.name);
    else
      StartTag(tag);
  }

  void Comment() {
    pos_ += 3;
    if (At(">")) return void(++pos_);      // "<!-->"
    if (At("->")) return void(pos_ += 2);  // "<!--->"
    size_t a = in_.find("-->", pos_), b = in_.find("--!>", pos_);
    if (a == std::string_view::npos && b == std::string_view::npos) {
      pos_ = in_.size();
    } else if (b == std::string_view::npos || (a != std::string_view::npos && a < b)) {
      pos_ = a + 3;
    } else {
      pos_ = b + 4;
    }
  }

  // Reads a tag's name and attributes as the tokenizer does; false when the
  // text ends before the tag does.
  bool ReadTag(Tag& tag) {
    while (pos_ < in_.size() && !IsTagSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>')
      tag.name += Lower(in_[pos_++]);
    while (true) {
      while (pos_ < in_.size() && IsTagSpace(in_[pos_])) ++pos_;
      if (pos_ >= in_.size()) return false;
      char c = in_[pos_];
      if (c == '>') return ++pos_, true;
      if (c == '/') {
        ++pos_;
        if (At(">")) return tag.self_closing = true, ++pos_, true;
        continue;
      }
      // An attribute name; its first character is taken whatever it is.
      size_t name_start = pos_++;
      while (pos_ < in_.size() && !IsTagSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>' &&
             in_[pos_] != '=')
        ++pos_;
      std::string_view name = in_.substr(name_start, pos_ - name_start);
      while (pos_ < in_.size() && IsTagSpace(in_[pos_])) ++pos_;
      if (!At("=")) continue;
      ++pos_;
      while (pos_ < in_.size() && IsTagSpace(in_[pos_])) ++pos_;
      if (pos_ >= in_.size()) return false;
      std::string_view value;
      char q = in_[pos_];
      if (q == '"' || q == '\'') {
        size_t close = in_.find(q, pos_ + 1);
        if (close == std::string_view::npos) return false;
        value = in_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
      } else if (q != '>') {
        size_t start = pos_;
        while (pos_ < in_.size() && !IsTagSpace(in_[pos_]) && in_[pos_] != '>') ++pos_;
        value = in_.substr(start, pos_ - start);
      }
      if (EqualsLower(name, "color") || EqualsLower(name, "face") || EqualsLower(name, "size"))
        tag.font_attributes = true;
      if (EqualsLower(name, "encoding") &&
          (EqualsLower(value, "text/html") || EqualsLower(value, "application/xhtml+xml")))
        tag.html_encoding = true;
    }
  }

  // Whether the tokens at this point are read by the rules for SVG and MathML.
  bool Foreign() const {
    return !open_.empty() && open_.back().ns != Ns::kHTML && !open_.back().html_children;
  }

  void PopForeign() {
    while (Foreign()) Pop();
  }

  void Push(std::string name, Ns ns, bool html_children) {
    Open e = MakeOpen(std::move(name), ns, html_children);
    SetFloors(e, open_.size());
    if (ns == Ns::kHTML) positions_[e.name].push_back(open_.size());
    open_.push_back(std::move(e));
    if (open_.size() > limit_) over_ = true;
  }

  void Pop() {
    if (open_.back().ns == Ns::kHTML) positions_[open_.back().name].pop_back();
    open_.pop_back();
  }

  void PopTo(size_t i) {
    while (open_.size() > i) Pop();
  }

  // Takes one element out from between others; what lies above it is looked
  // at again.
  void Remove(size_t i) {
    open_.erase(open_.begin() + i);
    positions_.clear();
    for (size_t j = 0; j < open_.size(); ++j) {
      if (j >= i) SetFloors(open_[j], j);
      if (open_[j].ns == Ns::kHTML) positions_[open_[j].name].push_back(j);
    }
  }

  void SetFloors(Open& e, size_t index) const {
    bool is_html = e.ns == Ns::kHTML;
    bool marks[kFloors] = {
        e.bounds_scope,
        e.bounds_button_scope,
        e.bounds_list_scope,
        e.special,
        is_html && (e.name == "table" || e.name == "template"),
        e.special && !(is_html && In(e.name, {"address", "div", "p", "li"})),
        e.special && !(is_html && In(e.name, {"address", "div", "p", "dd", "dt"})),
    };
    for (int f = 0; f < kFloors; ++f)
      e.floor[f] =
          marks[f] ? static_cast<long>(index) : (index > 0 ? open_[index - 1].floor[f] : -1);
  }

  // The nearest open element that is a marker of `f`, or -1.
  long FloorOf(Floor f) const { return open_.empty() ? -1 : open_.back().floor[f]; }

  // The index of the topmost open HTML element of that name, or -1.
  long Topmost(std::string_view name) const {
    auto it = positions_.find(std::string(name));
    return it == positions_.end() || it->second.empty() ? -1 : it->second.back();
  }

  // The index of the topmost HTML element of that name when no marker of the
  // scope stands above it, or -1.
  long InScope(std::string_view name, Scope scope) const {
    long i = Topmost(name);
    Floor f = scope == Scope::kButton     ? kButtonScope
              : scope == Scope::kListItem ? kListScope
                                          : kDefaultScope;
    return i >= 0 && i >= FloorOf(f) ? i : -1;
  }

  // The topmost HTML element named one of `names` above the innermost open
  // table, or -1.
  long AboveTable(std::initializer_list<std::string_view> names) const {
    long i = -1;
    for (auto n : names) i = std::max(i, Topmost(n));
    long table = FloorOf(kTable);
    // Outside a table the builder drops these tags and closes nothing.
    return table >= 0 && i > table ? i : -1;
  }

  void CloseInScope(std::string_view name, Scope scope) {
    long i = InScope(name, scope);
    if (i >= 0) PopTo(i);
  }

  // What the builder does with an end tag it has no rule of its own for: it
  // closes the nearest element of that name unless a special element is in
  // between, in which case nothing closes.
  void CloseOrdinary(std::string_view name) {
    long i = Topmost(name);
    if (i >= 0 && i >= FloorOf(kSpecial)) PopTo(i);
  }

  void ImpliedEnds(bool keep_rtc) {
    while (!open_.empty() && open_.back().ns == Ns::kHTML &&
           In(open_.back().name, {"dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt"}))
      Pop();
    if (!keep_rtc && !open_.empty() && open_.back().ns == Ns::kHTML && open_.back().name == "rtc")
      Pop();
  }

  bool TopIs(std::string_view name) const {
    return !open_.empty() && open_.back().ns == Ns::kHTML && open_.back().name == name;
  }

  void StartTag(const Tag& tag) {
    const std::string& n = tag.name;
    if (Foreign()) {
      if (!BreaksOut(n, tag.font_attributes)) {
        Ns ns = open_.back().ns;
        if (tag.self_closing) return;
        bool html_children = ns == Ns::kSVG ? In(n, {"foreignobject", "desc", "title"})
                                            : In(n, {"mi", "mo", "mn", "ms", "mtext"}) ||
                                                  (n == "annotation-xml" && tag.html_encoding);
        return Push(n, ns, html_children);
      }
      PopForeign();
    } else if (!open_.empty() && open_.back().ns == Ns::kMath && open_.back().html_children &&
               open_.back().name != "annotation-xml" && (n == "mglyph" || n == "malignmark")) {
      if (!tag.self_closing) Push(n, Ns::kMath, false);
      return;
    }
    if (n == "svg" || n == "math") {
      if (!tag.self_closing) Push(n, n == "svg" ? Ns::kSVG : Ns::kMath, false);
      return;
    }
    if (IsVoid(n) || In(n, {"html", "head", "body"})) return;
    if (n == "frameset") saw_frameset_ = true;
    if (IsRawText(n)) {
      // Frameset content drops these tags, so what follows them is markup.
      if (!saw_frameset_) SkipRawText(n);
      return;
    }
    // A new list item closes the last one unless a special element other
    // than address, div and p stands in between.
    if (n == "li") {
      long i = Topmost("li");
      if (i > FloorOf(kLiStop)) PopTo(i);
    }
    if (n == "dd" || n == "dt") {
      long i = std::max(Topmost("dd"), Topmost("dt"));
      if (i > FloorOf(kDdStop)) PopTo(i);
    }
    if (ClosesP(n)) CloseInScope("p", Scope::kButton);
    if (IsHeading(n) && !open_.empty() && open_.back().ns == Ns::kHTML &&
        IsHeading(open_.back().name))
      Pop();
    if (n == "option" && TopIs("option")) Pop();
    if (n == "optgroup" && TopIs("option")) Pop();
    if (n == "a" || n == "nobr") CloseOrdinary(n);
    if (n == "button") CloseInScope("button", Scope::kDefault);
    if (In(n, {"td", "th", "tr", "tbody", "thead", "tfoot"})) {
      long cell = AboveTable({"td", "th"});
      if (cell >= 0) PopTo(cell);
      if (n != "td" && n != "th") {
        long row = AboveTable({"tr"});
        if (row >= 0) PopTo(row);
        if (n != "tr") {
          long section = AboveTable({"tbody", "thead", "tfoot"});
          if (section >= 0) PopTo(section);
        }
      }
    }
    if (In(n, {"rb", "rtc", "rt", "rp"}) && InScope("ruby", Scope::kDefault) >= 0)
      ImpliedEnds(n == "rt" || n == "rp");
    Push(n, Ns::kHTML, false);
  }

  void EndTag(const std::string& n) {
    if (Foreign()) {
      if (n == "br" || n == "p") {
        PopForeign();
      } else {
        size_t i = open_.size() - 1;
        while (true) {
          if (open_[i].name == n) return PopTo(i);
          if (i == 0) return;
          --i;
          if (open_[i].ns == Ns::kHTML) break;
        }
      }
    }
    if (In(n, {"html", "body", "br"})) return;
    if (n == "form") {
      long i = InScope("form", Scope::kDefault);
      if (i >= 0) Remove(i);
      return;
    }
    if (n == "p") return CloseInScope("p", Scope::kButton);
    if (n == "li") return CloseInScope("li", Scope::kListItem);
    if (IsSpecial(Open{n, Ns::kHTML, false})) return CloseInScope(n, Scope::kDefault);
    CloseOrdinary(n);
  }

  // Skips the text of a raw text element up to its end tag (not past it).
  void SkipRawText(std::string_view name) {
    while (true) {
      size_t i = in_.find("</", pos_);
      if (i == std::string_view::npos) {
        pos_ = in_.size();
        return;
      }
      size_t after = i + 2 + name.size();
      if (after <= in_.size() && EqualsLower(in_.substr(i + 2, name.size()), name) &&
          (after == in_.size() || IsTagSpace(in_[after]) || in_[after] == '/' ||
           in_[after] == '>')) {
        pos_ = i;
        return;
      }
      pos_ = i + 2;
    }
  }

  std::string_view in_;
  size_t limit_;
  size_t pos_ = 0;
  bool over_ = false;
  bool saw_frameset_ = false;
  std::vector<Open> open_;
  // Where the open HTML elements of each name stand, bottom first.
  std::unordered_map<std::string, std::vector<long>> positions_;
};

}  // namespace

bool HTMLNestingWithin(std::string_view html, size_t limit) {
  return Scanner(html, limit).Within();
}

}  // namespace yolvanex::mailreader
