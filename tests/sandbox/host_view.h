#pragma once

// The sandbox's view of the host's file system, laid inside a private mount
// namespace: managed trees that start empty, copy-on-write overlays of
// existing directories and recording fakes at programs' paths. Nothing laid
// here reaches the host. Every step that fails ends the process with a
// message that names the path (see Die).

#include <string>
#include <vector>

namespace yolvanex::sandbox {

// Prints "sandbox: <what>" and exits with status 1.
[[noreturn]] void Die(const std::string& what);

// PATH made absolute and free of symbolic links, "." and "..", where only
// its leading part needs to exist (as realpath -m does it).
std::string ResolvePath(const std::string& path);

// Each path resolved, sorted and without repeats.
std::vector<std::string> ResolveSorted(const std::vector<std::string>& paths);

class HostView {
 public:
  // SCRATCH is a directory private to the namespace (a tmpfs) where upper
  // layers, stashed mounts and fakes' wrappers live. KEPT are the paths that
  // stay visible through any tree laid over them (the checkout, the working
  // directory).
  HostView(std::string scratch, std::vector<std::string> kept);

  // Shows the existing directory DIR through a copy-on-write overlay. Mounts
  // below DIR are copied into it rather than bound back on top, so that
  // writing to one (a bind-mounted /etc/hosts, say) cannot reach the host.
  void Overlay(const std::string& dir);

  // Makes TREE an empty directory of the sandbox's own: a tmpfs, with the
  // directory's mode, over one that exists; a new directory in an overlay for
  // one that does not.
  void Tree(const std::string& tree);

  // Puts the file WRAPPER at the absolute path PROGRAM: bound over an existing
  // program, copied to a missing one or one inside private space.
  void Fake(const std::string& program, const std::string& wrapper);

 private:
  bool IsPrivate(const std::string& path) const;
  // Makes PATH creatable: overlays its nearest existing ancestor unless that
  // is private already.
  void MakeCreatable(const std::string& path);
  // Lays an overlay over DIR. The mounts below it are set aside first and
  // then either bound back on top (BIND_BACK: they stay the host's) or copied
  // into the overlay.
  void OverlayDir(const std::string& dir, bool bind_back);

  std::string scratch_;
  std::vector<std::string> kept_;
  // Directories already private to the namespace; anything below them may be
  // created or changed freely.
  std::vector<std::string> private_roots_;
};

}  // namespace yolvanex::sandbox
