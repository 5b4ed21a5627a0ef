#include "replacement_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace t42::package {

namespace {

constexpr int kNameAttempts = 16;
constexpr mode_t kCreateMode = 0666;  // as fopen(path, "w"), less the umask

std::string folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Twelve letters nobody can guess, so nobody can take the name in advance
// (a taken name only costs another attempt: the create or link is O_EXCL).
std::string random_letters() {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<std::uint8_t, 12> noise{};
  if (::getrandom(noise.data(), noise.size(), GRND_NONBLOCK) !=
      static_cast<ssize_t>(noise.size())) {
    // Only the unpredictability is lost.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t seed = (std::uint64_t{static_cast<std::uint32_t>(::getpid())} << 32) ^
                         static_cast<std::uint64_t>(now.tv_nsec);
    for (auto &byte : noise) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<std::uint8_t>(seed >> 56);
    }
  }
  std::string letters;
  for (const auto byte : noise) letters += kLetters[byte % kLetters.size()];
  return letters;
}

// A file system without unnamed files answers O_TMPFILE with EOPNOTSUPP (or,
// on a kernel that predates it, EISDIR).
bool lacks_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR; }

}  // namespace

std::string hidden_name_beside(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string result = folder_of(path);
  if (result.back() != '/') result += '/';
  result += '.';
  result += name;
  result += '.';
  result += random_letters();
  return result;
}

ReplacementFile ReplacementFile::create(std::string path) {
  std::string temporary;
  UniqueFd fd(::open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kCreateMode));
  if (!fd && lacks_unnamed_files(errno)) {
    for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
      temporary = hidden_name_beside(path);
      fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kCreateMode));
      if (!fd && errno != EEXIST) break;
    }
  }
  if (!fd) fail_errno("cannot create a file beside " + path);
  return ReplacementFile(std::move(path), std::move(temporary), std::move(fd));
}

void ReplacementFile::commit(bool sync) {
  bool committed = !sync || ::fsync(fd_.get()) == 0;
  if (committed && temporary_.empty()) {
    committed = link_unnamed_file();
  } else if (committed) {
    committed = fd_.close() == 0 && ::rename(temporary_.c_str(), path_.c_str()) == 0;
  }
  if (committed) {
    temporary_.clear();  // it is the path's file now
    return;
  }
  discard();
  fail_errno("cannot write " + path_);
}

// Naming an unnamed file needs it open, yet its close must have succeeded
// first: a second descriptor keeps it alive across the close. Where nothing
// stands at the path, the file is linked there directly, and no other name
// ever exists; otherwise it takes a fresh name first and is renamed over
// what stands there (rename never follows a link).
bool ReplacementFile::link_unnamed_file() {
  const UniqueFd keeper(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!keeper || fd_.close() != 0) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(keeper.get());
  // Without /proc, AT_EMPTY_PATH names the descriptor itself (it needs
  // CAP_DAC_READ_SEARCH, which root has).
  const auto link_to = [&](const std::string &name) {
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
           (errno == ENOENT &&
            ::linkat(keeper.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0);
  };
  if (link_to(path_)) return true;
  if (errno != EEXIST) return false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = hidden_name_beside(path_);
    if (link_to(name)) {
      temporary_ = std::move(name);
      return ::rename(temporary_.c_str(), path_.c_str()) == 0;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void ReplacementFile::discard() noexcept {
  const int saved = errno;
  fd_.reset();
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  errno = saved;
}

}  // namespace t42::package
