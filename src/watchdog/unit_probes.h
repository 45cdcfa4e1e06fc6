#pragma once

// Questions to the service manager about one unit, and its restart. Every
// command runs through RunPrivileged and to completion: the context is the
// check's, and no deadline of its own is put on systemctl.

#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace yolvanex::watchdog {

// Whether the unit is installed: `systemctl show --property=LoadState
// --value <unit>.service` exits 0 with a load state other than "not-found".
// When systemctl cannot be started at all every unit counts as existing
// (and, through unitActiveOK, as active), so a host without a service
// manager gets no restarts.
bool unitExists(const core::Context& ctx, std::string_view unit);
// `systemctl is-active`: yes when systemctl cannot be started; otherwise
// exit 0 with "active".
bool unitActiveOK(const core::Context& ctx, std::string_view unit);
// `systemctl is-failed`: exit 0 with "failed"; anything else is no.
bool unitActiveFailed(const core::Context& ctx, std::string_view unit);
// `systemctl restart`: the start failure, "systemctl restart <unit> exit
// <n>" for a non-zero exit, or success.
core::Status unitStart(const core::Context& ctx, std::string_view unit);

}  // namespace yolvanex::watchdog
