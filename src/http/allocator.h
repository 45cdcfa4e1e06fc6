#pragma once

// What the server asks of the process's memory allocator. The daemon runs on
// jemalloc, linked into the program: under load the C library's allocator
// spent a quarter of its time locking and consolidating the arenas its
// threads share. Tests and sanitizer builds run on the C library's allocator.
// Both keep what a burst freed until told otherwise.

namespace yolvanex::http {

// Once per process, before the first request: bounds the C library's arenas,
// which otherwise grow with the number of handler threads. Nothing to do
// under jemalloc, whose arenas follow the number of cores.
void PrepareAllocator();

// Gives the memory the allocator holds free back to the system: called once
// the server has gone quiet.
void ReturnFreeMemory();

}  // namespace yolvanex::http
