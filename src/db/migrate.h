#pragma once

// Bringing a store's schema up to date: the statement lists of schema.h run
// one statement at a time.

#include "core/error.h"
#include "db/db.h"
#include "db/schema.h"

namespace yolvanex::db {

// Executes the statements in order, each on its own outside any transaction.
// The first failure stops the list ("exec statement: <cause>: <statement>");
// the statements before it stay applied.
core::Status migrate(DB& store, const StatementList& list);

}  // namespace yolvanex::db
