#pragma once

// The openers of each engine's connection. Each returns a connection that
// answered its first round trip; a refused configuration fails with an error
// of kind kInvalid, an unreachable server with the client's own text.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "sqlclient/config.h"
#include "sqlclient/conn.h"

namespace yolvanex::sqlclient {

Result<std::unique_ptr<Conn>> OpenMySQL(const core::Context& ctx, std::string engine,
                                        const MySQLSettings& settings);
Result<std::unique_ptr<Conn>> OpenPostgres(const core::Context& ctx, const std::string& conninfo);
// The file is created when missing; nothing of it is read until the first
// statement.
Result<std::unique_ptr<Conn>> OpenSQLite(const core::Context& ctx, const std::string& path);

// "?"-placeholders of `sql` replaced by the parameters as literals that
// `quote_text` quotes (placeholders inside quotes and comments are left).
Result<std::string> InterpolateParams(
    std::string_view sql, const std::vector<Value>& params,
    const std::function<std::string(std::string_view)>& quote_text);

}  // namespace yolvanex::sqlclient
