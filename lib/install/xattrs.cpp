/*
 * Reads, compares, applies and digests extended attributes. Reading and applying each come in a
 * descriptor form and a folder-plus-name form, which pass small lambdas around the system calls to
 * one shared template, so both follow the same retry and error rules. Comparison and digest go
 * through one filter that drops the SELinux label and sorts, so lists that compare equal also give
 * the same digest.
 */
#include "xattrs.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "digest.h"
#include "support/error.h"

namespace t42::install {

namespace {

constexpr std::string_view kSelinux = "security.selinux";
constexpr std::string_view kCapability = "security.capability";

// A path that names name in dir without following any link of the way there:
// the kernel resolves the descriptor itself.
std::string fd_path(int dir, const std::string &name) {
  // For dir 7 and name tty this gives /proc/self/fd/7/tty. The last part is still looked up by
  // name, so callers pair it with the l forms of the calls, which stay on a link itself.
  return "/proc/self/fd/" + std::to_string(dir) + "/" + name;
}

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Reads every attribute through list and get, which wrap the fd or path
// form of the calls.
template <typename List, typename Get>
Xattrs read_all_xattrs(List &&list, Get &&get, const std::string &shown) {
  Xattrs xattrs;
  for (;;) {
    const ssize_t size = list(nullptr, 0);
    // A file system without extended attributes reads as an entry that has none.
    if (size < 0 && unsupported(errno)) return xattrs;
    if (size < 0) fail_errno(shown + ": listxattr");
    if (size == 0) return xattrs;
    std::vector<char> names(static_cast<std::size_t>(size));
    const ssize_t got = list(names.data(), names.size());
    if (got < 0 && errno == ERANGE) continue;  // grew in between
    if (got < 0) fail_errno(shown + ": listxattr");
    // A pass given up halfway leaves its entries here; without this the next pass would list them
    // twice.
    xattrs.clear();
    bool grew = false;
    // Names lie back to back, each with its terminating zero: for user.a and user.b got is 14, and
    // at goes 0, 7, 14.
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const std::string name(names.data() + at);
      at += name.size() + 1;
      const ssize_t value_size = get(name.c_str(), nullptr, 0);
      if (value_size < 0 && errno == ENODATA) continue;  // removed in between
      if (value_size < 0) fail_errno(shown + ": getxattr " + name);
      std::string value(static_cast<std::size_t>(value_size), '\0');
      const ssize_t value_got = get(name.c_str(), value.data(), value.size());
      // The value outgrew the size just asked for, so the whole list is read afresh.
      if (value_got < 0 && errno == ERANGE) {
        grew = true;
        break;
      }
      if (value_got < 0) fail_errno(shown + ": getxattr " + name);
      value.resize(static_cast<std::size_t>(value_got));
      xattrs.emplace_back(name, std::move(value));
    }
    if (grew) continue;
    std::sort(xattrs.begin(), xattrs.end());
    return xattrs;
  }
}

Xattrs compared(const Xattrs &xattrs) {
  Xattrs kept;
  for (const auto &xattr : xattrs) {
    if (xattr.first != kSelinux) kept.push_back(xattr);
  }
  // The caller's list may be in any order, and == compares the lists position by position.
  std::sort(kept.begin(), kept.end());
  return kept;
}

// The callers' set passes flags of 0, which creates or replaces an attribute. Attributes already
// on the target but not in the list stay as they are.
template <typename Set>
void apply_all(Set &&set, const Xattrs &xattrs, const std::string &shown) {
  const auto apply = [&](const std::pair<std::string, std::string> &xattr) {
    if (set(xattr.first.c_str(), xattr.second.data(), xattr.second.size()) == 0) return;
    // Any other error, such as EPERM, fails for the label too.
    if (xattr.first == kSelinux && (unsupported(errno) || errno == EINVAL)) return;
    fail_errno(shown + ": setxattr " + xattr.first);
  };
  for (const auto &xattr : xattrs) {
    if (xattr.first != kCapability) apply(xattr);
  }
  for (const auto &xattr : xattrs) {
    if (xattr.first == kCapability) apply(xattr);
  }
}

}  // namespace

Xattrs xattrs_of_fd(int fd, const std::string &shown) {
  return read_all_xattrs(
      [fd](char *list, std::size_t size) { return ::flistxattr(fd, list, size); },
      [fd](const char *name, void *value, std::size_t size) {
        return ::fgetxattr(fd, name, value, size);
      },
      shown);
}

Xattrs xattrs_at(int dir, const std::string &name, const std::string &shown) {
  const std::string path = fd_path(dir, name);
  return read_all_xattrs(
      [&path](char *list, std::size_t size) { return ::llistxattr(path.c_str(), list, size); },
      [&path](const char *attribute, void *value, std::size_t size) {
        return ::lgetxattr(path.c_str(), attribute, value, size);
      },
      shown);
}

bool same_xattrs(const Xattrs &a, const Xattrs &b) { return compared(a) == compared(b); }

void apply_xattrs_fd(int fd, const Xattrs &xattrs, const std::string &shown) {
  apply_all([fd](const char *name, const void *value,
                 std::size_t size) { return ::fsetxattr(fd, name, value, size, 0); },
            xattrs, shown);
}

void apply_xattrs_at(int dir, const std::string &name, const Xattrs &xattrs,
                     const std::string &shown) {
  if (xattrs.empty()) return;
  const std::string path = fd_path(dir, name);
  apply_all(
      [&path](const char *attribute, const void *value, std::size_t size) {
        return ::lsetxattr(path.c_str(), attribute, value, size, 0);
      },
      xattrs, shown);
}

std::string xattr_digest(const Xattrs &xattrs) {
  const Xattrs kept = compared(xattrs);
  // A list with nothing but the SELinux label counts as none too.
  if (kept.empty()) return "-";
  Sha256 sha;
  for (const auto &[name, value] : kept) {
    // The zero ends the name and the length goes ahead of the value, so user.a with bc and user.ab
    // with c feed different bytes.
    sha.update(name.data(), name.size() + 1);  // with its terminating zero
    const auto length = static_cast<std::uint32_t>(value.size());
    // Most significant byte first, whatever the host: 300 gives 0, 0, 1, 44.
    const unsigned char size_bytes[4] = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    sha.update(size_bytes, sizeof size_bytes);
    sha.update(value.data(), value.size());
  }
  return hex_of(sha.finish());
}

}  // namespace t42::install
