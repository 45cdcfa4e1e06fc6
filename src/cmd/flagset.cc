/*
 * Parses command-line flags into variables the caller owns and prints errors and help. Flags are
 * registered with String and Bool; Parse then copies the arguments into rest_ and calls ParseOne,
 * which takes flags off the front until something else turns up. What remains in rest_ are the
 * arguments after the flags.
 */
#include "cmd/flagset.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/gotext.h"

namespace yolvanex::cmd {

// The target's present value is recorded as the default for the help text, so it must be set
// before this call. The pointer is kept, so the variable must outlive Parse.
void FlagSet::String(std::string name, std::string* target, std::string usage, bool secret) {
  flags_.push_back(Flag{.name = std::move(name),
                        .usage = std::move(usage),
                        .default_value = *target,
                        .secret = secret,
                        .text = target});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back(Flag{.name = std::move(name),
                        .usage = std::move(usage),
                        .default_value = *target ? "true" : "false",
                        .boolean = target});
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  auto it = std::find_if(flags_.begin(), flags_.end(),
                         [&](const Flag& flag) { return flag.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

// Returns true only after storing a flag. False means the flags have ended, or that error or help
// has been set, which Parse tells apart afterwards.
bool FlagSet::ParseOne(std::string& error, bool& help) {
  if (rest_.empty()) return false;
  const std::string arg = rest_.front();
  // An empty argument, a lone "-" or a plain word ends the flags and stays in rest_.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t minuses = 1;
  if (arg[1] == '-') {
    minuses = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is dropped
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = arg.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    error = "bad flag syntax: " + arg;
    return false;
  }
  rest_.erase(rest_.begin());

  bool has_value = false;
  std::string value;
  // Split at the first "=": "-a=b=c" gives the value "b=c". "-a=" gives an empty value, which
  // has_value distinguishes from none.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  // Looked up before the built-in help, so a registered flag named "h" or "help" takes precedence.
  Flag* flag = Find(name);
  if (flag == nullptr) {
    if (name == "help" || name == "h") {
      help = true;
    } else {
      error = "flag provided but not defined: -" + name;
    }
    return false;
  }

  if (flag->boolean != nullptr) {
    // A boolean never takes the next argument: "-x false" sets x to true and leaves "false" in
    // rest_, where it ends the flags.
    if (!has_value) {
      *flag->boolean = true;
      return true;
    }
    auto parsed = core::ParseBool(value);
    if (!parsed) {
      error =
          fmt::format("invalid boolean value {} for -{}: parse error", core::Quote(value), name);
      return false;
    }
    *flag->boolean = *parsed;
    return true;
  }

  if (!has_value) {
    if (rest_.empty()) {
      error = "flag needs an argument: -" + name;
      return false;
    }
    // The next argument is the value even when it begins with "-".
    value = rest_.front();
    rest_.erase(rest_.begin());
  }
  *flag->text = value;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const Args& args, std::FILE* out) {
  rest_ = args;
  std::string error;
  bool help = false;
  // Flags stored before an error keep their new values.
  while (ParseOne(error, help)) {
  }
  if (!error.empty()) {
    fmt::print(out, "{}\n{}", error, Usage());
    return Outcome::kError;
  }
  if (help) {
    fmt::print(out, "{}", Usage());
    return Outcome::kHelp;
  }
  return Outcome::kParsed;
}

std::string FlagSet::Usage() const {
  // Sorting pointers leaves flags_ in the order of registration.
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Flag* flag : sorted) {
    // "  -p" is four characters, so only a boolean stays on one line; " string" makes a one-letter
    // text flag longer.
    std::string entry = "  -" + flag->name;
    if (flag->text != nullptr) entry += " string";
    // A one-letter flag keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += flag->usage;
    const bool zero = flag->default_value.empty() || flag->default_value == "false";
    if (!zero && !flag->secret) {
      entry += flag->text != nullptr
                   ? fmt::format(" (default {})", core::Quote(flag->default_value))
                   : fmt::format(" (default {})", flag->default_value);
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace yolvanex::cmd
