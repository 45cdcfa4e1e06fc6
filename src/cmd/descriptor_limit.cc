/*
 * Raises the process's soft descriptor limit within the bounds set by the hard limit and
 * kDescriptorLimit.
 */
#include "cmd/descriptor_limit.h"

#include <algorithm>

namespace yolvanex::cmd {

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // A hard limit of 4096 gives 4096; an unlimited one gives 65536.
  const rlim_t wanted = std::min(limit.rlim_max, kDescriptorLimit);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace yolvanex::cmd
