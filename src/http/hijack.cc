/*
 * Frees a Hijacked where its full type is known.
 */
#include "http/hijack.h"

namespace yolvanex::http {

void HijackedDeleter::operator()(Hijacked* h) const { delete h; }

}  // namespace yolvanex::http
