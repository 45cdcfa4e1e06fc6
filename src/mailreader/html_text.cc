#include "mailreader/html_text.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/gotext.h"

namespace yolvanex::mailreader {
namespace {

struct NamedReference {
  std::string_view name;  // without the "&"
  std::string_view text;
};

constexpr NamedReference kNamedReferences[] = {
#include "mailreader/html_entities.inc"
};

constexpr size_t kLongestReferenceName = 32;

// What numeric references to the C1 controls stand for: the characters
// windows-1252 has at those places (0 where it has none).
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The open elements are remembered only to tell an end tag that closes
// something from a stray one; deeper ones and long (custom) names are not,
// so that what is kept stays small whatever the text holds.
constexpr size_t kTrackedDepth = 512;
constexpr size_t kTrackedNameLength = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool In(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsVoid(std::string_view n) {
  return In(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
                "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Start tags that close an open paragraph.
bool ClosesP(std::string_view n) {
  return In(n, {"address", "article", "aside",   "blockquote", "center",     "details", "dialog",
                "dir",     "div",     "dl",      "fieldset",   "figcaption", "figure",  "footer",
                "header",  "hgroup",  "main",    "menu",       "nav",        "ol",      "p",
                "search",  "section", "summary", "ul",         "pre",        "listing", "form",
                "li",      "dd",      "dt",      "plaintext",  "xmp",        "table",   "hr",
                "h1",      "h2",      "h3",      "h4",         "h5",         "h6"});
}

// Start tags that end SVG or MathML content.
bool BreaksOut(std::string_view n) {
  return In(n,
            {"b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
             "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
             "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
             "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
             "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"});
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

const NamedReference* FindReference(std::string_view name) {
  auto it =
      std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                       [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != std::end(kNamedReferences) && it->name == name ? &*it : nullptr;
}

// How the tokenizer reads what follows a start tag.
enum class Content {
  kMarkup,
  kEscapable,  // text with character references up to the element's end tag
  kRaw,        // text as written up to the element's end tag
};

// One pass over the text as an HTML5 tokenizer reads it, writing the text of
// what would become text nodes as it goes: a text node ends where an element
// starts or ends or a comment stands, and gets one blank after it.
class TextWalk {
 public:
  explicit TextWalk(std::string_view html) : in_(html) { out_.reserve(html.size()); }

  std::string Run() {
    while (pos_ < in_.size()) {
      size_t lt = in_.find('<', pos_);
      const size_t end = lt == std::string_view::npos ? in_.size() : lt;
      if (end > pos_) Text(end, Content::kMarkup, true);
      if (lt == std::string_view::npos) break;
      pos_ = lt;
      Markup();
    }
    EndTextNode();
    return std::string(core::TrimSpace(out_));
  }

 private:
  bool At(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }
  bool AtLower(std::string_view lower) const {
    if (in_.size() - pos_ < lower.size()) return false;
    for (size_t i = 0; i < lower.size(); ++i)
      if (Lower(in_[pos_ + i]) != lower[i]) return false;
    return true;
  }
  void SkipPast(std::string_view s) {
    size_t i = in_.find(s, pos_);
    pos_ = i == std::string_view::npos ? in_.size() : i + s.size();
  }

  void EndTextNode() {
    if (!in_text_) return;
    out_ += ' ';
    in_text_ = false;
  }
  void LineFeed() {
    EndTextNode();
    out_ += '\n';
  }

  // The text from pos_ up to `end`, added to the current text node (or left
  // out, when it is not `shown`). Line ends read as line feeds, as the
  // tokenizer's input stream has them.
  void Text(size_t end, Content content, bool shown) {
    if (in_head_ && content == Content::kMarkup) {
      // Blanks before the body stay in the head; anything else starts it.
      size_t i = pos_;
      while (i < end && IsSpace(in_[i])) ++i;
      if (i == end) return void(pos_ = end);
      in_head_ = false;
    }
    if (!shown) return void(pos_ = end);
    if (pos_ == end) return;  // an empty element holds no text node
    in_text_ = true;
    while (pos_ < end) {
      const char c = in_[pos_++];
      if (c == '\r') {
        out_ += '\n';
        if (pos_ < end && in_[pos_] == '\n') ++pos_;
      } else if (c == '\0') {
        // The tree builder drops it from markup and replaces it elsewhere.
        if (content != Content::kMarkup) out_ += "\xEF\xBF\xBD";
      } else if (c == '&' && content != Content::kRaw) {
        Reference(end);
      } else {
        out_ += c;
      }
    }
  }

  // pos_ is just past a "&".
  void Reference(size_t end) {
    if (pos_ < end && in_[pos_] == '#') return NumericReference(end);
    size_t n = 0;
    while (pos_ + n < end && n < kLongestReferenceName &&
           (IsLetter(in_[pos_ + n]) || IsDigit(in_[pos_ + n])))
      ++n;
    if (pos_ + n < end && in_[pos_ + n] == ';') ++n;
    // The longest name that the text begins with counts ("&notit;" is "¬it;").
    for (; n > 0; --n) {
      if (const NamedReference* r = FindReference(in_.substr(pos_, n))) {
        out_ += r->text;
        pos_ += n;
        return;
      }
    }
    out_ += '&';
  }

  void NumericReference(size_t end) {
    size_t i = pos_ + 1;
    const bool hex = i < end && (in_[i] | 0x20) == 'x';
    if (hex) ++i;
    const size_t digits = i;
    char32_t value = 0;
    while (i < end && (hex ? IsHexDigit(in_[i]) : IsDigit(in_[i]))) {
      const char c = in_[i++];
      const char32_t digit = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      value = std::min<char32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    if (i == digits) return void(out_ += '&');  // "&#" without digits is text
    if (i < end && in_[i] == ';') ++i;
    pos_ = i;
    if (value >= 0x80 && value <= 0x9F && kC1Replacements[value - 0x80] != 0) {
      value = kC1Replacements[value - 0x80];
    } else if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      value = 0xFFFD;
    }
    AppendUTF8(out_, value);
  }

  // pos_ is at a "<".
  void Markup() {
    ++pos_;
    if (At("!--")) {
      EndTextNode();
      return Comment();
    }
    if (At("!")) {
      if (foreign_ > 0 && At("![CDATA[")) {
        pos_ += 8;
        size_t close = in_.find("]]>", pos_);
        const size_t end = close == std::string_view::npos ? in_.size() : close;
        Text(end, Content::kRaw, true);
        pos_ = std::min(in_.size(), end + 3);
        return;
      }
      // A doctype makes no node; any other "<!" is a comment.
      if (!AtLower("!doctype")) EndTextNode();
      return SkipPast(">");
    }
    if (At("?")) {
      EndTextNode();
      return SkipPast(">");
    }
    const bool end_tag = At("/");
    if (end_tag) {
      ++pos_;
      if (At(">")) return void(++pos_);
      if (pos_ >= in_.size()) return Literal("</");
      if (!IsLetter(in_[pos_])) {
        EndTextNode();
        return SkipPast(">");
      }
    } else if (pos_ >= in_.size() || !IsLetter(in_[pos_])) {
      return Literal("<");
    }
    std::string name;
    bool self_closing = false;
    if (!ReadTag(name, self_closing)) return;  // the text ended inside the tag
    if (end_tag) {
      EndTag(name);
    } else {
      StartTag(name, self_closing);
    }
  }

  void Literal(std::string_view text) {
    in_head_ = false;
    in_text_ = true;
    out_ += text;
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

  // Reads a tag's name (in lower case) and its attributes, which are not
  // kept; false when the text ends before the tag does.
  bool ReadTag(std::string& name, bool& self_closing) {
    while (pos_ < in_.size() && !IsSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>') {
      if (name.size() <= kTrackedNameLength) name += Lower(in_[pos_]);
      ++pos_;
    }
    while (true) {
      while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
      if (pos_ >= in_.size()) return false;
      const char c = in_[pos_];
      if (c == '>') return ++pos_, true;
      if (c == '/') {
        ++pos_;
        if (At(">")) return self_closing = true, ++pos_, true;
        continue;
      }
      // An attribute name; its first character is taken whatever it is.
      ++pos_;
      while (pos_ < in_.size() && !IsSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>' &&
             in_[pos_] != '=')
        ++pos_;
      while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
      if (!At("=")) continue;
      ++pos_;
      while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
      if (At("\"") || At("'")) {
        const char quote = in_[pos_++];
        size_t close = in_.find(quote, pos_);
        if (close == std::string_view::npos) return pos_ = in_.size(), false;
        pos_ = close + 1;
      } else {
        while (pos_ < in_.size() && !IsSpace(in_[pos_]) && in_[pos_] != '>') ++pos_;
      }
    }
  }

  void StartTag(const std::string& n, bool self_closing) {
    if (in_head_) {
      // What may stand in the head goes there, and its text is not shown.
      if (In(n, {"html", "head", "base", "basefont", "bgsound", "link", "meta", "noscript",
                 "template"}))
        return;
      if (In(n, {"title", "style", "script", "noframes"}))
        return Hidden(n, n == "title" ? Content::kEscapable : Content::kRaw);
      in_head_ = false;
      if (n == "body") return;
    }
    if (In(n, {"html", "body", "head"})) return;  // no element of their own here
    EndTextNode();
    if (foreign_ > 0 && BreaksOut(n)) {
      while (foreign_ > 0) Pop();
    }
    if (n == "p" || n == "div" || n == "br") out_ += '\n';
    if (foreign_ > 0) {
      if (self_closing) return;
      Push(n);
      if (In(n, {"script", "style"})) Hidden(n, Content::kRaw);
      return;
    }
    if (IsVoid(n)) return;
    CloseImplied(n);
    Push(n);
    if (In(n, {"script", "style"})) return Hidden(n, Content::kRaw);
    if (In(n, {"title", "textarea"})) return Shown(n, Content::kEscapable);
    if (In(n, {"xmp", "iframe", "noembed", "noframes"})) return Shown(n, Content::kRaw);
    if (n == "plaintext") return Text(in_.size(), Content::kRaw, true);
    if (In(n, {"pre", "listing"})) SkipLeadingLineFeed();
  }

  void EndTag(const std::string& n) {
    if (in_head_) {
      if (!In(n, {"body", "html", "br"})) return;  // dropped before the body
      in_head_ = false;
    }
    if (n == "html" || n == "body") return;
    if (n == "br" || (n == "p" && Count("p") == 0)) {
      // Read as <br>, and as an empty paragraph.
      return LineFeed();
    }
    if (Count(n) == 0) return;  // a stray end tag closes nothing
    EndTextNode();
    while (!open_.empty() && open_.back() != n) Pop();
    Pop();
  }

  // The end tags that the tree builder implies before some start tags.
  void CloseImplied(std::string_view n) {
    auto close = [&](std::string_view name) {
      if (Count(name) == 0) return;
      while (open_.back() != name) Pop();
      Pop();
    };
    if (ClosesP(n)) close("p");
    if (n == "li") close("li");
    if (n == "dd" || n == "dt") {
      close("dd");
      close("dt");
    }
    if ((n == "option" || n == "optgroup") && !open_.empty() && open_.back() == "option") Pop();
  }

  // The text of a raw or escapable text element, up to its end tag.
  void Shown(std::string_view name, Content content) {
    if (name == "textarea") SkipLeadingLineFeed();
    Text(EndOfText(name), content, true);
  }
  void Hidden(std::string_view name, Content content) { Text(EndOfText(name), content, false); }

  // Where the end tag of the raw or escapable text element `name` begins:
  // "</" and the name in any case, followed by a blank, "/" or ">".
  size_t EndOfText(std::string_view name) const {
    for (size_t i = pos_;; i += 2) {
      i = in_.find("</", i);
      if (i == std::string_view::npos) return in_.size();
      const size_t after = i + 2 + name.size();
      if (after > in_.size()) return in_.size();
      bool same = true;
      for (size_t k = 0; k < name.size() && same; ++k) same = Lower(in_[i + 2 + k]) == name[k];
      if (same &&
          (after == in_.size() || IsSpace(in_[after]) || in_[after] == '/' || in_[after] == '>'))
        return i;
    }
  }

  void SkipLeadingLineFeed() {
    if (At("\r\n")) {
      pos_ += 2;
    } else if (At("\n") || At("\r")) {
      ++pos_;
    }
  }

  int Count(std::string_view name) const {
    auto it = counts_.find(std::string(name));
    return it == counts_.end() ? 0 : it->second;
  }
  void Push(const std::string& name) {
    if (open_.size() >= kTrackedDepth || name.size() > kTrackedNameLength) return;
    open_.push_back(name);
    ++counts_[name];
    if (name == "svg" || name == "math") ++foreign_;
  }
  void Pop() {
    const std::string& name = open_.back();
    if (name == "svg" || name == "math") --foreign_;
    --counts_[name];
    open_.pop_back();
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  bool in_text_ = false;  // a text node is open: a blank follows it
  bool in_head_ = true;   // nothing of the body has come yet
  int foreign_ = 0;       // open svg and math elements
  std::vector<std::string> open_;
  std::unordered_map<std::string, int> counts_;
};

}  // namespace

std::string textFromHTML(std::string_view html) { return TextWalk(html).Run(); }

}  // namespace yolvanex::mailreader
