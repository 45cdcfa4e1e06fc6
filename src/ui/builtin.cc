/*
 * Hands the table of built-in files to SPAFrom and returns its tree.
 */
#include "ui/builtin.h"

#include "ui/spa.h"

namespace yolvanex::ui {

std::shared_ptr<const core::FileSystem> SPA() { return SPAFrom(BuiltinFiles()); }

}  // namespace yolvanex::ui
