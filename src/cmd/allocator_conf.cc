// The daemon's settings for jemalloc, read by the allocator before the first
// allocation (the MALLOC_CONF environment variable still overrides them).
//
// Each thread's cache keeps blocks of up to 32 KiB by default: the watchdog's
// cycle, its summary and the answers built from it pass through blocks of
// a few KiB, and every thread that handled one kept its own, so the daemon's
// resident memory rose with each cycle that landed on another thread. Caching
// only blocks of up to 1 KiB, the small ones that make up most requests, keeps
// allocation quick while larger blocks go back to the shared arenas.

extern "C" {
// NOLINTNEXTLINE: the allocator looks this name up in the program.
const char* malloc_conf = "tcache_max:1024";
}
