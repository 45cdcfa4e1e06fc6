#pragma once

// Removal of stale temporary files: in world-writable trees, so the walk goes
// through directory handles, never follows a link, the directories it starts
// from included, and removes only regular files and links (a running
// service's socket or FIFO stays, whatever its age).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace yolvanex::watchdog {

// /tmp, /var/tmp, /home/vhosts/*/tmp, then yolvanex-uploads under $TMPDIR
// (or /tmp when it is empty).
std::vector<std::string> tempDirPatterns();

struct TempPurge {
  int files = 0;
  int64_t bytes = 0;  // sizes as read before removal
};
// Removes the files last modified at least `max_age` ago from the trees of
// every directory the file-name patterns match. An age under 10 minutes
// removes nothing.
TempPurge purgeOldTempFiles(std::chrono::nanoseconds max_age,
                            const std::vector<std::string>& patterns);

namespace testing {
// Called with each directory's path after it was found to be a directory
// and before it is entered, so a test can swap it meanwhile. Empty: none.
void SetPurgeDescendHook(std::function<void(const std::string& dir)> hook);
}  // namespace testing

}  // namespace yolvanex::watchdog
