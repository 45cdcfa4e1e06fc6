#pragma once

// The program's entry: one executable is the daemon and a handful of
// administrator commands. The command comes from the name the program was
// started by (a symbolic link named after a command) or else from its first
// argument.

#include <optional>
#include <string_view>

#include "cmd/command.h"

namespace yolvanex::cmd {

enum class Command {
  kServe,
  kVersion,
  kHelp,
  kPort,
  kAdminpass,
  kShowCreds,
  kInstallWorker,
  kVerifyComponent,
};

struct Route {
  Command command;
  Args args;  // what the command is given

  bool operator==(const Route&) const = default;
};

// The command a link name stands for: the base name of `argv0` without a
// final ".exe", lower-cased. nullopt when the name is not a link name.
std::optional<Command> dispatchByBasename(std::string_view argv0);

// The command chosen by the link name, or else by the first of `args`.
Route ChooseRoute(std::string_view argv0, const Args& args);

// Runs the chosen command and returns the process exit code.
int Dispatch(std::string_view argv0, const Args& args);

}  // namespace yolvanex::cmd
