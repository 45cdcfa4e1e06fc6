#pragma once

// The pause of a spinning wait, which spares the core's sibling thread and
// power while a value another thread will set is polled. Private to src/http.

namespace yolvanex::http::internal {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace yolvanex::http::internal
