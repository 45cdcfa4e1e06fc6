/*
 * Turns the program's name and arguments into one command and runs it. ChooseRoute tries the link
 * name, then the first argument, and falls back to the daemon; Dispatch passes the resulting Route
 * to Run, which checks for root where needed and calls the command's function. Both name tables go
 * through Find, but link names are lower-cased first while command words are compared as typed.
 */
#include "cmd/dispatch.h"

#include <array>
#include <utility>

#include "cmd/adminpass.h"
#include "cmd/install_worker.h"
#include "cmd/port.h"
#include "cmd/root.h"
#include "cmd/serve.h"
#include "cmd/show_creds.h"
#include "cmd/usage.h"
#include "cmd/verify_component.h"
#include "core/gotext.h"
#include "core/paths.h"

namespace yolvanex::cmd {

namespace {

struct Name {
  std::string_view text;
  Command command;
};

// Entries must be lower case, because dispatchByBasename looks up a lowered name; one with a
// capital letter would never match.
constexpr std::array kLinkNames = {
    Name{"adminpass", Command::kAdminpass},
    Name{"yolvanex-adminpass", Command::kAdminpass},
    Name{"panel-port", Command::kPort},
    Name{"yolvanex-port", Command::kPort},
    Name{"yolvanex-chport", Command::kPort},
    Name{"show-creds", Command::kShowCreds},
    Name{"admin-creds", Command::kShowCreds},
    Name{"yolvanex-creds", Command::kShowCreds},
    Name{"initial-password", Command::kShowCreds},
    Name{"yolvanex-password", Command::kShowCreds},
};

// First-argument words, compared exactly.
constexpr std::array kCommandWords = {
    Name{"--version", Command::kVersion},
    Name{"-v", Command::kVersion},
    Name{"--help", Command::kHelp},
    Name{"-h", Command::kHelp},
    Name{"run", Command::kServe},
    Name{"serve", Command::kServe},
    Name{"start", Command::kServe},
    Name{"daemon", Command::kServe},
    Name{"port", Command::kPort},
    Name{"fix-port", Command::kPort},
    Name{"set-port", Command::kPort},
    Name{"change-port", Command::kPort},
    Name{"adminpass", Command::kAdminpass},
    Name{"passwd", Command::kAdminpass},
    Name{"change-password", Command::kAdminpass},
    Name{"show-creds", Command::kShowCreds},
    Name{"creds", Command::kShowCreds},
    Name{"admin-creds", Command::kShowCreds},
    Name{"initial-password", Command::kShowCreds},
    Name{"install-worker", Command::kInstallWorker},
    Name{"verify-component", Command::kVerifyComponent},
};

// A template because the two tables differ in length. The first equal entry wins.
template <size_t N>
std::optional<Command> Find(const std::array<Name, N>& names, std::string_view text) {
  for (const auto& name : names) {
    if (name.text == text) return name.command;
  }
  return std::nullopt;
}

// Lower-cases a file name for the link-name table. Besides ASCII, exactly two
// runes lower-case to ASCII letters (U+0130 to "i", the Kelvin sign U+212A to
// "k"); they are folded too so that every spelling whose lower case is a link
// name is one.
std::string LowerForLinkName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    // The prefix lengths are the UTF-8 sizes of the two runes: two bytes for U+0130, three for
    // U+212A. Other bytes are copied one by one, so the remaining multi-byte runes pass through
    // whole.
    if (name.starts_with("\u0130")) {
      out += 'i';
      name.remove_prefix(2);
    } else if (name.starts_with("\u212A")) {
      out += 'k';
      name.remove_prefix(3);
    } else {
      out += name.front();
      name.remove_prefix(1);
    }
  }
  return core::ToLowerASCII(out);
}

// Commands that read root-only files check for root before they start;
// adminpass and port check it themselves.
bool NeedsRootFirst(Command command) {
  return command == Command::kShowCreds || command == Command::kInstallWorker ||
         command == Command::kVerifyComponent;
}

int Run(const Route& route) {
  // For the other commands requireRoot is not even called. A refusal ends with exit code 1 before
  // the command's function starts.
  if (NeedsRootFirst(route.command) && !requireRoot()) return 1;
  switch (route.command) {
    case Command::kServe:
      return cmdServe(route.args);
    case Command::kVersion:
      return cmdVersion();
    case Command::kHelp:
      return cmdHelp();
    case Command::kPort:
      return cmdPort(route.args);
    case Command::kAdminpass:
      return cmdAdminpass(route.args);
    case Command::kShowCreds:
      return cmdShowCreds(route.args);
    case Command::kInstallWorker:
      return cmdInstallWorker(route.args);
    case Command::kVerifyComponent:
      return cmdVerifyComponent(route.args);
  }
  // Reached only with a value outside the enumeration. The switch has no default label, so a
  // compiler can warn when a new command lacks its case.
  return 1;
}

}  // namespace

std::optional<Command> dispatchByBasename(std::string_view argv0) {
  std::string base = core::path::Base(argv0);
  constexpr std::string_view kExe = ".exe";
  // Removed once, and before lower-casing, so the match is exact: "yolvanex-port.exe" is a link
  // name, "yolvanex-port.EXE" is not, and "yolvanex-port.exe.exe" keeps one suffix and fails. A
  // bare ".exe" becomes empty and matches nothing.
  if (base.size() >= kExe.size() && base.ends_with(kExe)) base.resize(base.size() - kExe.size());
  return Find(kLinkNames, LowerForLinkName(base));
}

Route ChooseRoute(std::string_view argv0, const Args& args) {
  // A link name leaves no command word to drop, so the arguments pass on whole: "show-creds x"
  // gives {"x"}.
  if (auto command = dispatchByBasename(argv0)) return {*command, args};
  // Must come before the lookup below, as front() on an empty vector is undefined.
  if (args.empty()) return {Command::kServe, {}};
  if (auto command = Find(kCommandWords, args.front())) {
    // The command word itself is dropped: {"port", "2053"} becomes kPort with {"2053"}.
    return {*command, Args(args.begin() + 1, args.end())};
  }
  // Anything else is the daemon's, flags included ("yolvanex --port 9000").
  return {Command::kServe, args};
}

int Dispatch(std::string_view argv0, const Args& args) { return Run(ChooseRoute(argv0, args)); }

}  // namespace yolvanex::cmd
