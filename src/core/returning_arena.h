#pragma once

// Memory for periodic work that hands back what it freed at once.
//
// Under jemalloc each thread allocates from its own arena through a cache of
// its own, and both keep freed pages for later: right for requests, which
// come in bursts and reuse them, but the watchdog's cycle and the answers
// carrying its summary pass once a minute through a few hundred KiB that
// grow with the event ring. Spread over the caches and arenas of whichever
// threads ran them, and pinned there by the odd block that outlived them,
// those pages added to the daemon's resident memory cycle after cycle while
// what it actually held stayed the same. Inside a ReturningArenaScope the
// calling thread bypasses its cache and allocates from one arena shared by
// all such work, which gives every page freed back to the system at once;
// once a minute that costs next to nothing. Under another allocator (tests,
// sanitizer builds) it does nothing.

#include <optional>

namespace yolvanex::core {

class ReturningArenaScope {
 public:
  ReturningArenaScope();
  ~ReturningArenaScope();
  ReturningArenaScope(const ReturningArenaScope&) = delete;
  ReturningArenaScope& operator=(const ReturningArenaScope&) = delete;

 private:
  std::optional<unsigned> previous_arena_;
  std::optional<bool> previous_tcache_;
};

}  // namespace yolvanex::core
