#pragma once

// The expressions and byte classes shared by the whole-text cleanings of
// dump text and their streaming forms, so that both read the text alike.

#include <re2/re2.h>

namespace yolvanex::sqlclient::dumptext {

// A definer clause as the dump tools write it: DEFINER=`user`@`host`, either
// name with doubled backticks inside.
const RE2& DefinerClause();

// The definer clause the dump tool writes into a routine's CREATE outside
// any comment ("CREATE DEFINER=`root`@`localhost` PROCEDURE"); the
// statement's CREATE and the white space after it are the first group.
const RE2& CreateDefiner();

// A whole line "\restrict KEY" or "\unrestrict KEY".
const RE2& RestrictLine();

// A byte that continues a word: a C before one does not begin a statement.
bool WordByte(char c);

}  // namespace yolvanex::sqlclient::dumptext
