#include "core/returning_arena.h"

#include <fmt/format.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

// jemalloc's control interface, present only when the program links it.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace yolvanex::core {

namespace {

// The shared arena, made on first use with no delay before freed pages go
// back to the system; none when the allocator is not jemalloc or refused.
std::optional<unsigned> ReturningArena() {
  static const std::optional<unsigned> index = []() -> std::optional<unsigned> {
    if (mallctl == nullptr) return std::nullopt;
    unsigned arena = 0;
    size_t len = sizeof arena;
    if (mallctl("arenas.create", &arena, &len, nullptr, 0) != 0) return std::nullopt;
    ssize_t at_once = 0;
    for (const char* decay : {"dirty_decay_ms", "muzzy_decay_ms"}) {
      const std::string name = fmt::format("arena.{}.{}", arena, decay);
      (void)mallctl(name.c_str(), nullptr, nullptr, &at_once, sizeof at_once);
    }
    return arena;
  }();
  return index;
}

}  // namespace

ReturningArenaScope::ReturningArenaScope() {
  std::optional<unsigned> arena = ReturningArena();
  if (!arena) return;
  unsigned previous = 0;
  size_t len = sizeof previous;
  if (mallctl("thread.arena", &previous, &len, &*arena, sizeof *arena) != 0) return;
  previous_arena_ = previous;
  bool enabled = false, off = false;
  len = sizeof enabled;
  if (mallctl("thread.tcache.enabled", &enabled, &len, &off, sizeof off) == 0) {
    previous_tcache_ = enabled;
  }
}

// The arena first: a cache turned on again belongs to the thread's own.
ReturningArenaScope::~ReturningArenaScope() {
  if (previous_arena_) {
    (void)mallctl("thread.arena", nullptr, nullptr, &*previous_arena_, sizeof *previous_arena_);
  }
  if (previous_tcache_) {
    (void)mallctl("thread.tcache.enabled", nullptr, nullptr, &*previous_tcache_,
                  sizeof *previous_tcache_);
  }
}

}  // namespace yolvanex::core
