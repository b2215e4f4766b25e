// Running a program as an unprivileged user from a test that runs as root:
// the only way for root to meet a file it may not write, since root passes
// every permission check of the mode bits.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

struct UnprivilegedUser {
  uid_t uid;
  gid_t gid;
};

// The user "nobody" (or uid and gid 65534 where no such name is known), when
// this process may become it, that is when it runs as root; else nothing, and
// the test that needs it says why it skips.
inline std::optional<UnprivilegedUser> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;
  if (const passwd* pw = ::getpwnam("nobody")) return UnprivilegedUser{pw->pw_uid, pw->pw_gid};
  return UnprivilegedUser{65534, 65534};
}

// In a forked child before exec: becomes `user`, with no supplementary
// groups, for good (the saved ids too). False when any step fails; the child
// must then not go on as root.
inline bool become(const UnprivilegedUser& user) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
         ::setresuid(user.uid, user.uid, user.uid) == 0 && ::geteuid() == user.uid;
}

// A copy of `program` in `dir` that any user may run, and its path: the
// build tree may lie where the unprivileged user cannot reach (under /root).
inline std::string runnable_copy(const std::string& program, const std::string& dir) {
  const std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

// Gives `path` to `user`; false on failure.
inline bool give_to(const std::string& path, const UnprivilegedUser& user) {
  return ::chown(path.c_str(), user.uid, user.gid) == 0;
}
