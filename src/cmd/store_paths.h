#pragma once

// Where the command line finds the System store and the state directory when
// it is not told: the service's store, or a development store in ./dev-db.

#include <string>
#include <string_view>

namespace yolvanex::cmd {

// $YOLVANEX_DB_DIR/system.db when set, else ./dev-db/system.db (absolute)
// when it exists, else /var/lib/yolvanex/db/system.db.
std::string resolveSystemDB();

// The directory holding ./dev-db (absolute) when ./dev-db exists, else
// /var/lib/yolvanex.
std::string resolveFallbackStateDir();

// The state directory named by YOLVANEX_DB_DIR (the store directory's
// parent), or /var/lib/yolvanex; resolveFallbackStateDir when that directory
// does not exist.
std::string CommandLineStateDir();

// The daemon's store directory, absolute: `flag` when given, else
// /var/lib/yolvanex/db, or ./dev-db when that does not exist (a developer's
// checkout, where the first start creates it).
std::string resolveServeStoreDir(std::string_view flag);

}  // namespace yolvanex::cmd
