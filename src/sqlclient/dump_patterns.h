#pragma once

// The expressions and byte classes shared by the whole-text cleanings of
// dump text and their streaming forms, so that both read the text alike.

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace yolvanex::sqlclient::dumptext {

// A definer clause as the dump tools write it: DEFINER=`user`@`host`, either
// name with doubled backticks inside.
const RE2& DefinerClause();

// The definer clause the dump tool writes into a routine's CREATE outside
// any comment ("CREATE DEFINER=`root`@`localhost` PROCEDURE"); the
// statement's CREATE and the white space after it are the first group.
const RE2& CreateDefiner();

// A whole line "\restrict KEY"; KEY is the first group.
const RE2& RestrictLine();

// Which lines of a dump are pg_dump's own restrict meta-commands: the
// "\restrict KEY" line among the comments the dump begins with and, after
// it, "\unrestrict KEY" with that same key. A tenant's text value may hold a
// line of the same form anywhere in the data; it stays, since only pg_dump
// knows the random key of its run. One rule reads one dump, line by line.
class RestrictLines {
 public:
  // Whether the whole line (without its line feed) is dropped.
  bool Drops(std::string_view line);
  // A line that is kept whatever follows its first byte (a line feed for an
  // empty line): a line that is no comment ends the comments.
  void Kept(char first);

 private:
  bool leading_comments_ = true;
  std::string key_;
};

// A byte that continues a word: a C before one does not begin a statement.
bool WordByte(char c);

}  // namespace yolvanex::sqlclient::dumptext
