/*
 * Queues answers for the recording fakes and reads back the calls they logged, with two files in
 * the state directory between test and fakes. Answer and RecordEnv each load script.json, add to
 * it and store it whole; Calls parses calls.jsonl afresh each time, and CallLines builds on it.
 * The state directory and the host's view come from environment variables that yol_sandbox_run
 * sets, and they are looked up anew on each use. SandboxTest::SetUp checks Active before it calls
 * Reset, so a case begins with neither file present.
 */
#include "sandbox.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace yolvanex::sandbox {
namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path ScriptPath() { return std::filesystem::path(StateDir()) / "script.json"; }
std::filesystem::path LogPath() { return std::filesystem::path(StateDir()) / "calls.jsonl"; }

// A file that cannot be opened reads as an empty string. LoadScript and Calls rely on that, since
// neither file exists right after Reset.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Json LoadScript() {
  std::string text = Slurp(ScriptPath());
  if (text.empty()) return Json::object();
  // With exceptions off, a parse error comes back as a discarded value, so a broken script fails
  // the test and the caller goes on with an empty object.
  Json script = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (script.is_discarded()) {
    ADD_FAILURE() << "sandbox script " << ScriptPath() << " is not valid JSON";
    return Json::object();
  }
  return script;
}

// Written beside the live file and renamed over it, so that a fake running
// meanwhile reads either the old script or the new one.
void StoreScript(const Json& script) {
  auto tmp = ScriptPath().string() + ".new";
  {
    // The inner block closes the stream, and so flushes it, before the rename; otherwise a fake
    // could read a script cut short.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << script.dump(2);
    if (!out) {
      ADD_FAILURE() << "write " << tmp;
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, ScriptPath(), ec);
  if (ec) ADD_FAILURE() << "rename " << tmp << ": " << ec.message();
}

// The process named here is yol_sandbox_run itself, which forks before the child unshares and so
// stays in the host's namespaces.
std::string HostProc() {
  const char* pid = std::getenv("YOL_SANDBOX_HOST_PID");
  return pid && *pid ? std::string("/proc/") + pid : "";
}

}  // namespace

FakeEffect FakeEffect::Write(std::string path, std::string data, int mode) {
  // JSON has no octal numbers, so the mode is stored in decimal: 0600 becomes 384.
  return {Json{{"write", std::move(path)}, {"data", std::move(data)}, {"mode", mode}}};
}

FakeEffect FakeEffect::Socket(std::string path) { return {Json{{"socket", std::move(path)}}}; }

FakeEffect FakeEffect::Listen(std::string path) { return {Json{{"listen", std::move(path)}}}; }

FakeEffect FakeEffect::Run(std::vector<std::string> argv) {
  return {Json{{"run", std::move(argv)}}};
}

bool Active() {
  if (StateDir().empty() || HostProc().empty()) return false;
  // The variables alone could be left over in a shell; a mount namespace other
  // than the host's is what keeps writes off the host.
  struct stat self, host;
  // Device and inode together identify a namespace, so a difference in either is enough. A failed
  // stat counts as being outside.
  if (stat("/proc/self/ns/mnt", &self) != 0 || stat((HostProc() + "/ns/mnt").c_str(), &host) != 0) {
    return false;
  }
  return self.st_ino != host.st_ino || self.st_dev != host.st_dev;
}

std::string HostPath(std::string_view path) {
  // The path is appended as it is and must be absolute: with host process 4242, "/etc/yolvanex"
  // becomes "/proc/4242/root/etc/yolvanex".
  return HostProc().empty() ? "" : HostProc() + "/root" + std::string(path);
}

std::string StateDir() {
  const char* dir = std::getenv("YOL_SANDBOX_DIR");
  return dir ? dir : "";
}

void Answer(std::string_view program, FakeAnswer answer) {
  Json rule = Json::object();
  if (!answer.args.empty()) rule["args"] = answer.args;
  rule["stdout"] = answer.out;
  rule["stderr"] = answer.err;
  rule["exit"] = answer.exit_code;
  if (answer.times > 0) rule["times"] = answer.times;
  if (!answer.effects.empty()) {
    Json effects = Json::array();
    for (auto& e : answer.effects) effects.push_back(std::move(e.spec));
    rule["effects"] = std::move(effects);
  }
  Json script = LoadScript();
  // Indexing creates a missing entry as null and push_back turns null into an array, so a
  // program's first answer needs no special case. Appending keeps the order in which answers are
  // tried.
  script["answers"][std::string(program)].push_back(std::move(rule));
  StoreScript(script);
}

void RecordEnv(std::vector<std::string> names) {
  Json script = LoadScript();
  for (auto& name : names) script["env"].push_back(std::move(name));
  StoreScript(script);
}

std::vector<FakeCall> Calls(std::string_view program) {
  std::vector<FakeCall> calls;
  std::istringstream log(Slurp(LogPath()));
  std::string line;
  while (std::getline(log, line)) {
    Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    // This check comes before the program filter, so a broken line fails the test whichever
    // program was asked for.
    if (j.is_discarded()) {
      ADD_FAILURE() << "bad call log line: " << line;
      continue;
    }
    FakeCall call;
    call.program = j.value("program", "");
    if (!program.empty() && call.program != program) continue;
    call.argv = j.value("argv", std::vector<std::string>{});
    call.input = j.value("stdin", "");
    call.env = j.value("env", std::map<std::string, std::string>{});
    call.cwd = j.value("cwd", "");
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::string> CallLines(std::string_view program) {
  std::vector<std::string> lines;
  for (const FakeCall& call : Calls(program)) {
    std::string line;
    for (const std::string& arg : call.Args()) line += (line.empty() ? "" : " ") + arg;
    lines.push_back(std::move(line));
  }
  return lines;
}

ShellResult Shell(const std::string& line) {
  ShellResult result;
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  // The pipe has been read to its end by now, so the shell cannot be stuck on a full pipe while
  // pclose waits for it.
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool ProcessRuns(const std::vector<std::string>& argv) {
  std::string want;
  // The kernel ends each argument in cmdline with a NUL, so {"sleep", "60"} must match exactly
  // nine bytes, and "sleep 600" does not match.
  for (const auto& arg : argv) want += arg + '\0';
  bool found = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // A process may end while it is read: that is no match either.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream cmdline;
    cmdline << in.rdbuf();
    if (in && cmdline.str() == want) found = true;
  }
  return found;
}

void Reset() {
  std::error_code ec;
  std::filesystem::remove(ScriptPath(), ec);
  std::filesystem::remove(LogPath(), ec);
}

void SandboxTest::SetUp() {
  // The skip returns at once, so Reset does not run outside a sandbox, where an empty StateDir
  // would make both paths relative to the working directory.
  if (!Active()) GTEST_SKIP() << "touches host paths; runs only inside the sandbox (yol_sandbox_run)";
  Reset();
}

}  // namespace yolvanex::sandbox
