#pragma once

// Regular expressions and the mail folder map that the website, database
// and mail handlers share, so that every user relies on one text. The
// patterns are compiled once, when the process starts; a pattern that does
// not compile ends the process there.

#include <re2/re2.h>

#include <array>
#include <optional>
#include <string_view>

namespace yolvanex::handlers {

struct SharedPatterns {
  // A meta-command line "\\restrict KEY" or "\\unrestrict KEY" of a dump.
  RE2 restrict_line;
  // A DEFINER=`user`@`host` clause of a dumped statement.
  RE2 definer_clause;
  // The dollar-quote tag ("$$", "$body$") at the start of the text.
  RE2 dollar_quote_tag;
  // What the database editor refuses: file and extension access, changes of
  // databases, users and roles, grants, and untrusted procedural languages.
  RE2 forbidden_sql;
  // A statement that starts with transaction control.
  RE2 transaction_control;
  // The start of a trigger definition.
  RE2 create_trigger;
  // Database instance and database user names.
  RE2 database_identifier;
  // Linux owner and runtime account names.
  RE2 linux_user_name;
};

const SharedPatterns& Patterns();

// A mail folder as users name it and the Maildir sub-directory holding it.
struct MailFolder {
  std::string_view name;
  std::string_view dir;  // empty: the Maildir itself
};

inline constexpr std::array<MailFolder, 6> kMailFolders{{
    {"INBOX", ""},
    {"Sent", ".Sent"},
    {"Drafts", ".Drafts"},
    {"Trash", ".Trash"},
    {"Junk", ".Junk"},
    {"Archive", ".Archive"},
}};

// The sub-directory of the folder named exactly `name` (case counts), or
// nothing for a folder that does not exist.
std::optional<std::string_view> MailFolderDir(std::string_view name);

}  // namespace yolvanex::handlers
