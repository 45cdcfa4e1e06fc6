#include "ui/builtin.h"

#include "ui/spa.h"

namespace yolvanex::ui {

std::shared_ptr<const FileSystem> SPA() { return SPAFrom(BuiltinFiles()); }

}  // namespace yolvanex::ui
