#include "mailreader/html_nesting.h"

#include <gumbo.h>

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace yolvanex::mailreader {
namespace {

// kGhost is an element the scan cannot tell closed or open: it counts, but
// nothing closes through it.
enum class Ns { kHTML, kSVG, kMath, kGhost };

constexpr std::string_view kUnknownTag = "#unknown";

// The kinds of element that end a walk down the open elements: the markers
// of the three scopes, special elements, tables, and what stops the search
// for an open list item or definition.
enum Floor { kDefaultScope, kButtonScope, kListScope, kSpecial, kTable, kLiStop, kDdStop, kFloors };

struct Open {
  std::string name;  // as in Tag
  Ns ns;
  bool html_children;  // an integration point: what it holds is read as HTML
  std::string raw;     // the name as written, which foreign end tags match
  // Looked up once when the element opens, as walks down the open elements
  // test them again and again.
  bool special = false;
  bool bounds_scope = false;  // of the default scope
  bool bounds_button_scope = false;
  bool bounds_list_scope = false;
  // For each kind of marker, the index of the nearest element at or below
  // this one that is such a marker (-1 when none is).
  long floor[kFloors];
  long formatting = -1;  // its entry in the list of active formatting elements
  bool marker = false;   // it put a marker into that list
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
    case Ns::kGhost:
      return false;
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
  std::string name;  // lower case, kUnknownTag for a tag the tree builder does not know
  std::string raw;   // lower case as written
  bool end = false;
  bool self_closing = false;
  bool font_attributes = false;  // color, face or size
  bool html_encoding = false;    // encoding="text/html" or "application/xhtml+xml"
  std::vector<std::pair<std::string, std::string>> attributes;  // the first of each name
};

bool IsFormatting(std::string_view n) {
  return In(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                "strong", "tt", "u"});
}

// Elements that put a marker into the list of active formatting elements.
// Table cells and captions do too, but only inside a table, which the scan
// does not always know: without their markers it reopens more than the
// builder does, never less.
bool IsMarker(std::string_view n) { return In(n, {"applet", "marquee", "object", "template"}); }

// Start tags before which the builder opens again the formatting elements
// that other ends closed: every tag it has no rule of its own for, and these.
bool Reconstructs(std::string_view n) {
  if (In(n, {"applet", "marquee", "object", "area", "br", "embed", "img", "keygen", "wbr", "input",
             "image", "select", "button", "xmp"}))
    return true;
  return !IsSpecial(Open{std::string(n), Ns::kHTML, false}) && !In(n, {"rb", "rtc", "rp", "rt"});
}

// What makes two formatting elements the same for the builder: name and
// attributes, in any order.
std::string FormattingKey(const Tag& tag) {
  auto attributes = tag.attributes;
  std::sort(attributes.begin(), attributes.end());
  std::string key = tag.name;
  for (const auto& [name, value] : attributes) {
    key += '\0';
    key += name;
    key += '\0';
    key += value;
  }
  return key;
}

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
      if (lt != pos_) {  // text
        if (mode_ == Mode::kInitial) {
          std::string_view text = in_.substr(pos_, lt == std::string_view::npos ? lt : lt - pos_);
          for (char c : text)
            if (!IsTagSpace(c)) mode_ = Mode::kQuirks;
        }
        if (!Foreign()) Reconstruct();
      }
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
    if (mode_ == Mode::kInitial && pos_ + 8 <= in_.size() &&
        EqualsLower(in_.substr(pos_, 8), "!doctype")) {
      size_t end = in_.find('>', pos_);
      std::string_view body =
          in_.substr(pos_ + 8, end == std::string_view::npos ? end : end - pos_ - 8);
      while (!body.empty() && IsTagSpace(body.front())) body.remove_prefix(1);
      while (!body.empty() && IsTagSpace(body.back())) body.remove_suffix(1);
      mode_ = EqualsLower(body, "html") ? Mode::kNoQuirks : Mode::kUnknown;
      return SkipPast(">");
    }
    if (At("![CDATA[") && Foreign()) return SkipPast("]]>");
    if (At("!") || At("?")) return SkipPast(">");  // a bogus comment
    bool end = At("/");
    if (end) {
      ++pos_;
      if (At(">")) return void(++pos_);
      if (pos_ < in_.size() && !IsLetter(in_[pos_])) return SkipPast(">");
    }
    if (pos_ >= in_.size() || !IsLetter(in_[pos_])) {  // a "<" in the text
      if (!Foreign()) Reconstruct();
      return;
    }
    Tag tag;
    tag.end = end;
    if (!ReadTag(tag)) return;  // the text ended inside the tag: it is dropped
    if (mode_ == Mode::kInitial) mode_ = Mode::kQuirks;  // no doctype came first
    if (tag.end)
      EndTag(tag);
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
    // The tree builder tells elements apart by the tags it knows; all the
    // others are one to it, so that "</y>" closes an open "<x>".
    tag.raw = tag.name;
    if (gumbo_tagn_enum(tag.name.data(), tag.name.size()) == GUMBO_TAG_UNKNOWN)
      tag.name = kUnknownTag;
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
      std::string_view value;
      if (At("=")) {
        ++pos_;
        while (pos_ < in_.size() && IsTagSpace(in_[pos_])) ++pos_;
        if (pos_ >= in_.size()) return false;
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
      }
      std::string lower;
      for (char c : name) lower += Lower(c);
      bool repeated = false;
      for (const auto& a : tag.attributes) repeated = repeated || a.first == lower;
      if (repeated) continue;  // the builder keeps the first
      if (lower == "color" || lower == "face" || lower == "size") tag.font_attributes = true;
      if (lower == "encoding" &&
          (EqualsLower(value, "text/html") || EqualsLower(value, "application/xhtml+xml")))
        tag.html_encoding = true;
      tag.attributes.emplace_back(std::move(lower), std::string(value));
    }
  }

  // Whether the tokens at this point are read by the rules for SVG and MathML.
  bool Foreign() const {
    return !open_.empty() && open_.back().ns != Ns::kHTML && !open_.back().html_children;
  }

  void PopForeign() {
    while (Foreign()) Pop();
  }

  void Push(std::string name, Ns ns, bool html_children, long formatting = -1,
            std::string raw = {}) {
    Open e = MakeOpen(std::move(name), ns, html_children);
    e.raw = raw.empty() ? e.name : std::move(raw);
    SetFloors(e, open_.size());
    e.formatting = formatting;
    if (formatting >= 0) formatting_[formatting].pos = open_.size();
    if (ns == Ns::kHTML && IsMarker(e.name)) {
      e.marker = true;
      AddMarker();
    }
    if (ns == Ns::kHTML) positions_[e.name].push_back(open_.size());
    if (ns == Ns::kSVG || ns == Ns::kMath) ++foreign_open_;
    open_.push_back(std::move(e));
    if (open_.size() > limit_) over_ = true;
  }

  void Pop() {
    Open& e = open_.back();
    if (e.ns == Ns::kHTML) positions_[e.name].pop_back();
    if (e.ns == Ns::kSVG || e.ns == Ns::kMath) --foreign_open_;
    // A formatting element closed by another's end stays in the list, and
    // the builder opens it again before the next text or element.
    if (e.formatting >= 0 && formatting_[e.formatting].pos == static_cast<long>(open_.size()) - 1)
      formatting_[e.formatting].pos = -1;
    bool marker = e.marker;
    open_.pop_back();
    if (marker) ClearToLastMarker();
  }

  void PopTo(size_t i) {
    while (open_.size() > i) Pop();
  }

  // Takes one element out from between others; what lies above it is looked
  // at again.
  void Remove(size_t i) {
    if (open_[i].ns == Ns::kSVG || open_[i].ns == Ns::kMath) --foreign_open_;
    if (open_[i].formatting >= 0) formatting_[open_[i].formatting].pos = -1;
    open_.erase(open_.begin() + i);
    positions_.clear();
    for (size_t j = 0; j < open_.size(); ++j) {
      if (j >= i) {
        SetFloors(open_[j], j);
        if (open_[j].formatting >= 0) formatting_[open_[j].formatting].pos = j;
      }
      if (open_[j].ns == Ns::kHTML) positions_[open_[j].name].push_back(j);
    }
  }

  // The list of active formatting elements: entries by id in formatting_,
  // their order in list_, and per stretch between markers an index by name
  // and by name with attributes.
  struct Formatting {
    std::string name;
    bool marker = false;
    bool removed = false;
    long pos = -1;  // its element among the open elements, -1 when closed
    std::list<long>::iterator at;
  };
  struct Stretch {
    std::unordered_map<std::string, std::vector<long>> by_name;
    std::unordered_map<std::string, std::deque<long>> by_key;
  };

  long AddEntry(std::string name, bool marker) {
    long id = formatting_.size();
    formatting_.push_back({std::move(name), marker});
    formatting_.back().at = list_.insert(list_.end(), id);
    return id;
  }

  void RemoveEntry(long id) {
    Formatting& f = formatting_[id];
    if (f.removed) return;
    f.removed = true;
    list_.erase(f.at);
    if (f.pos >= 0) open_[f.pos].formatting = -1;
  }

  void AddMarker() {
    AddEntry("", true);
    stretches_.emplace_back();
  }

  void ClearToLastMarker() {
    while (!list_.empty()) {
      long id = list_.back();
      bool marker = formatting_[id].marker;
      RemoveEntry(id);
      if (marker) break;
    }
    if (!stretches_.empty()) stretches_.pop_back();
  }

  Stretch& Current() {
    if (stretches_.empty()) stretches_.emplace_back();
    return stretches_.back();
  }

  // The last entry of that name since the last marker, or -1.
  long LastEntry(const std::string& name) {
    auto it = Current().by_name.find(name);
    if (it == Current().by_name.end()) return -1;
    auto& ids = it->second;
    while (!ids.empty() && formatting_[ids.back()].removed) ids.pop_back();
    return ids.empty() ? -1 : ids.back();
  }

  // Opens a formatting element and lists it; of three alike since the last
  // marker, the earliest leaves the list.
  void PushFormatting(const Tag& tag) {
    Stretch& stretch = Current();
    auto& alike = stretch.by_key[FormattingKey(tag)];
    std::erase_if(alike, [&](long id) { return formatting_[id].removed; });
    if (alike.size() >= 3) {
      RemoveEntry(alike.front());
      alike.pop_front();
    }
    long id = AddEntry(tag.name, false);
    alike.push_back(id);
    stretch.by_name[tag.name].push_back(id);
    Push(tag.name, Ns::kHTML, false, id);
  }

  // Opens again the listed formatting elements that were closed since the
  // last open one or marker.
  void Reconstruct() {
    if (list_.empty()) return;
    auto it = std::prev(list_.end());
    auto closed = [&](long id) { return !formatting_[id].marker && formatting_[id].pos < 0; };
    if (!closed(*it)) return;
    while (it != list_.begin() && closed(*std::prev(it))) --it;
    for (; it != list_.end() && !over_; ++it) Push(formatting_[*it].name, Ns::kHTML, false, *it);
  }

  // The end of a formatting element, as the adoption agency sees it when no
  // element has to move: everything above it closes. When a special element
  // stands above it, the builder moves elements around without adding to
  // the nesting; the scan leaves them as they are.
  void CloseFormatting(const std::string& name) {
    // An unlisted element of that name is closed only when it is the current
    // one, and an end tag without a listed element is dropped: that is what
    // the builder used here does.
    if (TopIs(name) && open_.back().formatting < 0) return Pop();
    long id = LastEntry(name);
    if (id < 0) return;
    long pos = formatting_[id].pos;
    if (pos < 0) return RemoveEntry(id);
    if (FloorOf(kDefaultScope) > pos || FloorOf(kSpecial) > pos) return;
    RemoveEntry(id);
    PopTo(pos);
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

  // Whether the builder reads tags as a table's content rather than a cell's
  // or a caption's: the innermost open table part decides.
  bool InTableRows() const {
    for (size_t i = open_.size(); i-- > 0;) {
      const Open& e = open_[i];
      if (e.ns != Ns::kHTML) continue;
      if (In(e.name, {"table", "tbody", "thead", "tfoot", "tr"})) return true;
      if (In(e.name, {"td", "th", "caption", "template"})) return false;
    }
    return false;
  }

  // Whether the builder reads tags as inside a select box: a select is open
  // with nothing but options and option groups above it.
  bool InSelect() const {
    for (size_t i = open_.size(); i-- > 0;) {
      const Open& e = open_[i];
      if (e.ns != Ns::kHTML) return false;
      if (e.name == "select") return true;
      if (e.name != "option" && e.name != "optgroup") return false;
    }
    return false;
  }

  // A start tag inside a select box; false when it is to be read as outside
  // one (the box then closed where the builder closes it).
  bool SelectStartTag(const std::string& n) {
    if (n == "option" || n == "optgroup") {
      if (TopIs("option")) Pop();
      if (n == "optgroup" && TopIs("optgroup")) Pop();
      Push(n, Ns::kHTML, false);
      return true;
    }
    if (n == "select") {
      PopTo(Topmost("select"));
      return true;
    }
    if (In(n, {"input", "keygen", "textarea", "caption", "table", "tbody", "tfoot", "thead", "tr",
               "td", "th"})) {
      PopTo(Topmost("select"));
      return false;
    }
    return !In(n, {"script", "template"});  // the rest is dropped
  }

  void SelectEndTag(const std::string& n) {
    if (n == "optgroup") {
      if (TopIs("option") && open_.size() >= 2 && open_[open_.size() - 2].name == "optgroup") Pop();
      if (TopIs("optgroup")) Pop();
    } else if (n == "option") {
      if (TopIs("option")) Pop();
    } else if (n == "select") {
      PopTo(Topmost("select"));
    }
  }

  // A table closes an open p unless the document is in quirks mode, which
  // its doctype decides; when the scan cannot tell, the p becomes a ghost.
  void TableClosesP() {
    long i = InScope("p", Scope::kButton);
    if (i < 0 || mode_ == Mode::kQuirks) return;
    if (mode_ == Mode::kNoQuirks) return PopTo(i);
    positions_["p"].pop_back();
    open_[i].ns = Ns::kGhost;
    open_[i].html_children = true;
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
        return Push(n, ns, html_children, -1, tag.raw);
      }
      PopForeign();
    } else if (!open_.empty() && open_.back().ns == Ns::kMath && open_.back().html_children &&
               open_.back().name != "annotation-xml" && (n == "mglyph" || n == "malignmark")) {
      if (!tag.self_closing) Push(n, Ns::kMath, false, -1, tag.raw);
      return;
    }
    if (In(n, {"html", "head", "body"})) return;
    if (n == "frameset") saw_frameset_ = true;
    if (saw_frameset_) {
      // Frameset content drops most tags; the scan only adds them up.
      if (!IsVoid(n)) Push(n, Ns::kHTML, false);
      return;
    }
    if (n == "select" && foreign_open_ > 0) {
      // The builder used here aborts the process on some select boxes
      // inside SVG or MathML; such text is not given to it.
      over_ = true;
      return;
    }
    if (InSelect() && SelectStartTag(n)) return;
    if (n == "svg" || n == "math") {
      Reconstruct();
      if (!tag.self_closing) Push(n, n == "svg" ? Ns::kSVG : Ns::kMath, false);
      return;
    }
    if (n == "hr") CloseInScope("p", Scope::kButton);
    if (n == "table") {
      // A table started where a table's rows are expected ends that table.
      if (InTableRows()) PopTo(Topmost("table"));
      TableClosesP();
    }
    if (IsVoid(n)) {
      if (Reconstructs(n)) Reconstruct();
      return;
    }
    if (IsRawText(n)) return SkipRawText(n);
    // Outside a table the builder drops the tags of its parts.
    if (In(n, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"}) &&
        FloorOf(kTable) < 0)
      return;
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
    if (n == "a" && LastEntry("a") >= 0) CloseFormatting("a");
    if (n == "nobr" && InScope("nobr", Scope::kDefault) >= 0) CloseFormatting("nobr");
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
      // Rows and cells put directly into a table get the parts they lack.
      if (n == "tr" || n == "td" || n == "th") {
        if (AboveTable({"tbody", "thead", "tfoot"}) < 0) Push("tbody", Ns::kHTML, false);
        if (n != "tr" && AboveTable({"tr"}) < 0) Push("tr", Ns::kHTML, false);
      }
    }
    if (In(n, {"rb", "rtc", "rt", "rp"}) && InScope("ruby", Scope::kDefault) >= 0)
      ImpliedEnds(n == "rt" || n == "rp");
    if (Reconstructs(n)) Reconstruct();
    if (IsFormatting(n)) return PushFormatting(tag);
    Push(n, Ns::kHTML, false);
  }

  void EndTag(const Tag& tag) {
    const std::string& n = tag.name;
    if (saw_frameset_) {
      if (n == "frameset" && TopIs("frameset")) Pop();
      return;
    }
    if (InSelect()) return SelectEndTag(n);
    if (Foreign()) {
      // The builder used here reads "</p>" and "</br>" in foreign content
      // like any other end tag.
      size_t i = open_.size() - 1;
      while (true) {
        if (open_[i].raw == tag.raw) return PopTo(i);
        if (i == 0) return;
        --i;
        if (open_[i].ns == Ns::kHTML) break;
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
    if (IsFormatting(n)) return CloseFormatting(n);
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
  long foreign_open_ = 0;  // open SVG and MathML elements
  enum class Mode { kInitial, kQuirks, kNoQuirks, kUnknown } mode_ = Mode::kInitial;
  std::vector<Open> open_;
  std::vector<Formatting> formatting_;
  std::list<long> list_;
  std::vector<Stretch> stretches_;
  // Where the open HTML elements of each name stand, bottom first.
  std::unordered_map<std::string, std::vector<long>> positions_;
};

}  // namespace

bool HTMLNestingWithin(std::string_view html, size_t limit) {
  return Scanner(html, limit).Within();
}

}  // namespace yolvanex::mailreader
