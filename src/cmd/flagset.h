#pragma once

// Command-line flags parsed the way Go's flag package parses them, so that
// scripts and service units written for earlier releases keep working:
// "-x" and "--x" are the same flag, a value follows as "-x v" or "-x=v",
// a switch takes a value only as "-x=false", parsing stops at the first
// argument that is not a flag (or after "--"), and "-h"/"-help" ask for the
// list of flags.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"

namespace yolvanex::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a flag whose default is the target's current value. A secret
  // flag never shows its default in the list of flags.
  void String(std::string name, std::string* target, std::string usage, bool secret = false);
  void Bool(std::string name, bool* target, std::string usage);

  enum class Outcome {
    kParsed,  // every flag was set; Rest() holds what follows them
    kHelp,    // "-h" or "-help": the list of flags was printed
    kError,   // the error and the list of flags were printed
  };
  // Sets the flags named in `args`; messages go to `out`.
  Outcome Parse(const Args& args, std::FILE* out);

  // The arguments after the flags.
  const Args& Rest() const { return rest_; }

  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_value;
    bool secret = false;
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };

  Flag* Find(std::string_view name);
  // Consumes one flag from rest_; false when flags end. `error` is set when
  // the argument is a malformed or unknown flag or its value is bad.
  bool ParseOne(std::string& error, bool& help);

  std::string name_;
  std::vector<Flag> flags_;
  Args rest_;
};

}  // namespace yolvanex::cmd
