#pragma once

// The space a website's document root takes: a walk of the tree bounded by
// a deadline and by a number of entries, so that a huge or slow tree cannot
// hold a request.

#include <cstdint>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/json.h"

namespace yolvanex::handlers {

// A walk stops once it has visited this many entries (the top included);
// a tree of exactly this size is reported incomplete.
inline constexpr int64_t kStorageEntryLimit = 250000;

struct siteStorage {
  int64_t bytes = 0;  // apparent sizes of the regular files found
  int64_t files = 0;
  bool complete = false;
  core::Time sampled_at;
};

// {"bytes","files","complete","sampled_at"} in that order, the time in UTC.
core::Json siteStorageJSON(const siteStorage& s);

// Walks `dir` (absolute, clean) as Go's filepath.WalkDir does: the top
// first, then depth first in byte order of the names, never following a
// symbolic link (the top included). An entry or directory that cannot be
// read marks the result incomplete and the walk goes on; the end of the
// context or the entry limit stops it.
siteStorage countSiteStorage(const core::Context& ctx, std::string_view dir,
                             const core::Clock& clock = core::SystemClock());

}  // namespace yolvanex::handlers
