#pragma once

// Reading gpg's machine-readable key listing (`gpg --show-keys
// --with-colons`): one record per line, fields separated by colons, the
// record type first.

#include <string_view>

namespace yolvanex::installer {

// Whether the listing holds a primary key whose fingerprint is exactly
// `fingerprint`: the fingerprint field (the tenth) of an "fpr" record that
// comes right after a "pub" record. Digits met anywhere else (a user id, a
// subkey, another field) never count, and an empty fingerprint matches
// nothing. Other primary keys beside it are allowed.
bool listsPrimaryKey(std::string_view listing, std::string_view fingerprint);

}  // namespace yolvanex::installer
