#include "http/allocator.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <thread>

// jemalloc's control interface, present only when the program links it.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace yolvanex::http {
namespace {

bool OnJemalloc() { return mallctl != nullptr; }

}  // namespace

// Handler threads come and go by the hundred under load; with an arena
// each, the C library's allocator keeps memory in every one of them. A few
// arenas shared by all threads keep what a burst leaves behind small, and
// the per-thread caches in front of them keep allocation quick.
void PrepareAllocator() {
  if (OnJemalloc()) return;
  static std::once_flag once;
  std::call_once(once, [] {
    const int arenas = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    ::mallopt(M_ARENA_MAX, arenas);
  });
}

void ReturnFreeMemory() {
  if (OnJemalloc()) {
    // "arena.4096" names every arena at once.
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace yolvanex::http
