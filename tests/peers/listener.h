#pragma once

// Whether a TCP port is listened on by the process a test started. A port
// found free a moment ago can be taken by another test's daemon or peer
// before ours binds it; a readiness check that only connects would then
// talk to the stranger. The kernel says who holds the listening socket: its
// inode is in the process's fd table and in its network namespace's
// /proc/net/tcp. Header-only, so test helpers that link no peer server can
// use it too.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace yolvanex::peers {

namespace listener_detail {

// The inodes of the sockets in LISTEN state on `port` (any address, IPv4 or
// IPv6) in the network namespace of `pid`.
inline std::set<std::string> ListeningInodes(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// `pid` and every process descending from it: servers that fork their
// workers, or run under a starter script, hold the socket further down.
inline std::vector<pid_t> ProcessTree(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t child = static_cast<pid_t>(std::atoi(entry->d_name));
      if (child <= 0) continue;
      // A process that ends between the open and the read fails the read
      // with ESRCH; getline turns that into a failed stream and an empty
      // text, where an istreambuf_iterator would throw it out of the walk.
      // The file holds no NUL: the delimiter reads it whole.
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string text;
      std::getline(stat, text, '\0');
      // The name in parentheses may hold spaces; the parent follows the state.
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      children[parent].push_back(child);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> tree = {pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

inline bool HoldsOneOf(pid_t pid, const std::set<std::string>& inodes) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  char target[64];
  while (const dirent* entry = ::readdir(dir)) {
    const std::string link = fds + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<size_t>(n));
    // "socket:[12345]"
    if (text.starts_with("socket:[") && inodes.contains(text.substr(8, text.size() - 9))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace listener_detail

// True when `pid`, or a process descending from it, holds a socket that
// listens on TCP `port` in its own network namespace.
inline bool ListensOn(pid_t pid, int port) {
  if (pid <= 0) return false;
  for (pid_t member : listener_detail::ProcessTree(pid)) {
    const auto inodes = listener_detail::ListeningInodes(member, port);
    if (!inodes.empty() && listener_detail::HoldsOneOf(member, inodes)) return true;
  }
  return false;
}

}  // namespace yolvanex::peers
