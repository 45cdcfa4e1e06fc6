#pragma once

// File modes as Go's io/fs shows them: a directory with the set-group-id bit
// and permissions 775 reads "dgrwxrwxr-x", which is not what ls -l prints.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace yolvanex::core {

// fs.FileMode.String() of the mode Go's os.Lstat gives for this st_mode: one
// letter per type and special bit in the order "dalTLDpSugct?" ("-" when
// none), then "rwxrwxrwx" with "-" for each clear permission bit.
std::string FileModeString(mode_t st_mode);

}  // namespace yolvanex::core
