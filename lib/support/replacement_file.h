// A new file for a name, written aside and put in its place in one step, so
// that the name never holds a partial file, even when the process is killed.
// The bytes go to an unnamed file in the name's folder (O_TMPFILE), which the
// kernel frees by itself if the process dies; only commit() links it at the
// name (where nothing stands there) or names it and renames it over what
// does. A kill can leave a named file behind only in that last case, between
// the link and the rename. Where the folder's file system has no unnamed
// files, a fresh unpredictable name made with O_EXCL stands in from the
// start; it is removed on every failure path, but a kill leaves it behind.
// A caller whose recovery knows a fixed stand-in name (the install's
// "journal.new") gives it instead, and the unnamed file is not tried.
//
// Nothing here throws an Error: each step returns whether it worked, with
// errno, and the caller says what it was doing in words of its own.
#pragma once

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "support/path_text.h"
#include "support/resource.h"

namespace t42 {

// How a file the program makes anew is opened: only where nothing stands at
// the name, never through a symbolic link there.
constexpr int kCreateNewFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// The mode a plain create gives (fopen(path, "w")), less the umask.
constexpr mode_t kPlainCreateMode = 0666;

namespace replacement_detail {

// Tries for a free hidden name: a taken one (EEXIST) costs another attempt.
constexpr int kNameAttempts = 16;

// Twelve letters nobody can guess, so nobody can take the name in advance.
inline std::string random_letters() {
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
inline bool lacks_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR; }

// The path of stand_in, a name in the folder of path.
inline std::string beside(std::string_view path, std::string_view stand_in) {
  const auto slash = path.rfind('/');
  std::string result(slash == std::string_view::npos ? std::string_view()
                                                     : path.substr(0, slash + 1));
  result += stand_in;
  return result;
}

}  // namespace replacement_detail

// A fresh name beside path that nobody can guess, hidden from a plain listing:
// "<folder>/.<name>.<twelve random letters>".
inline std::string hidden_name_beside(std::string_view path) {
  std::string hidden = folder_of(path);
  if (hidden.back() != '/') hidden += '/';
  hidden += '.';
  hidden += name_of(path);
  hidden += '.';
  hidden += replacement_detail::random_letters();
  return hidden;
}

// Creates a new empty file (kCreateNewFlags) under a hidden name beside path
// (relative to dirfd), trying fresh names while one is taken. The descriptor
// and, in hidden, its name; an invalid descriptor with errno when none could
// be made.
inline UniqueFd create_hidden_beside(int dirfd, std::string_view path, mode_t mode,
                                     std::string &hidden) {
  UniqueFd fd;
  for (int attempt = 0; attempt < replacement_detail::kNameAttempts && !fd; ++attempt) {
    hidden = hidden_name_beside(path);
    fd.reset(::openat(dirfd, hidden.c_str(), kCreateNewFlags, mode));
    if (!fd && errno != EEXIST) break;
  }
  return fd;
}

class ReplacementFile {
 public:
  // What commit() does besides putting the file in place.
  enum Flags : unsigned {
    kSyncFile = 1U << 0,    // fsync the bytes before the name is given them
    kSyncFolder = 1U << 1,  // fsync the folder after, so that the name lasts
    kNoReplace = 1U << 2,   // only where nothing stands at the name (EEXIST)
  };

  struct Options {
    unsigned flags = 0;
    mode_t mode = kPlainCreateMode;  // less the umask
    // A fixed name in the same folder for the bytes until commit, truncated
    // if an earlier run left it; empty for an unnamed file.
    std::string_view stand_in = {};
  };

  // The step of commit() that failed: the file's fsync, its close (for an
  // unnamed file, with the second descriptor that keeps it across the
  // close), giving it the name (link or rename), the folder's fsync.
  enum class Step { kNone, kSyncFile, kClose, kPlace, kSyncFolder };

  // The file that will take the name name (relative to dirfd, AT_FDCWD for
  // the working folder; it may hold a folder part). When it cannot be made,
  // an empty object (false) with errno.
  static ReplacementFile at(int dirfd, std::string name, const Options &options) {
    namespace detail = replacement_detail;
    std::string stand_in;
    UniqueFd fd;
    if (!options.stand_in.empty()) {
      stand_in = detail::beside(name, options.stand_in);
      fd.reset(::openat(dirfd, stand_in.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.mode));
    } else {
      fd.reset(
          ::openat(dirfd, folder_of(name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, options.mode));
      if (!fd && detail::lacks_unnamed_files(errno)) {
        fd = create_hidden_beside(dirfd, name, options.mode, stand_in);
      }
    }
    if (!fd) return ReplacementFile();
    return ReplacementFile(dirfd, std::move(name), std::move(stand_in), options.flags,
                           std::move(fd));
  }

  // As above, with the default options: no sync, replacing, mode 0666.
  static ReplacementFile at(int dirfd, std::string name) {
    return at(dirfd, std::move(name), Options{});
  }

  ReplacementFile(ReplacementFile &&other) noexcept
      : dirfd_(other.dirfd_),
        name_(std::move(other.name_)),
        stand_in_(std::exchange(other.stand_in_, {})),
        flags_(other.flags_),
        fd_(std::move(other.fd_)) {}
  ReplacementFile &operator=(ReplacementFile &&) = delete;
  ReplacementFile(const ReplacementFile &) = delete;
  ReplacementFile &operator=(const ReplacementFile &) = delete;
  // Drops the file unless it was committed.
  ~ReplacementFile() { discard(); }

  explicit operator bool() const noexcept { return fd_.valid(); }

  // Where the bytes go; valid until commit() or discard().
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

  // Syncs the bytes (kSyncFile), closes the file and, only when all of that
  // succeeded, puts it at the name, which then holds either what it held
  // before or the whole new file; with kNoReplace a file standing there
  // fails the step with EEXIST and keeps its place. Then syncs the folder
  // (kSyncFolder): a failure there leaves the new file in place. Step::kNone
  // when all of it worked; else the step that failed, with errno, and the
  // file is dropped unless it was placed.
  Step commit() {
    if ((flags_ & kSyncFile) != 0 && ::fsync(fd_.get()) != 0) return failed(Step::kSyncFile);
    const Step placed = stand_in_.empty() ? link_unnamed_file() : name_stand_in();
    if (placed != Step::kNone) return failed(placed);
    stand_in_.clear();  // it is the name's file now
    if ((flags_ & kSyncFolder) != 0 && !sync_folder()) return Step::kSyncFolder;
    return Step::kNone;
  }

  // Drops the file; the name keeps what it holds, and errno is kept.
  void discard() noexcept {
    const int saved = errno;
    fd_.reset();
    if (!stand_in_.empty()) {
      ::unlinkat(dirfd_, stand_in_.c_str(), 0);
      stand_in_.clear();
    }
    errno = saved;
  }

 private:
  ReplacementFile() = default;
  ReplacementFile(int dirfd, std::string name, std::string stand_in, unsigned flags, UniqueFd fd)
      : dirfd_(dirfd),
        name_(std::move(name)),
        stand_in_(std::move(stand_in)),
        flags_(flags),
        fd_(std::move(fd)) {}

  Step failed(Step step) noexcept {
    discard();
    return step;
  }

  bool renamed_over() const {
    return ::renameat(dirfd_, stand_in_.c_str(), dirfd_, name_.c_str()) == 0;
  }

  // The named stand-in takes the name: renamed over what stands there, or,
  // with kNoReplace, linked where nothing does and its own name then removed
  // (a failure of that removal leaves the stand-in beside the placed file).
  Step name_stand_in() {
    if (fd_.close() != 0) return Step::kClose;
    if ((flags_ & kNoReplace) == 0) return renamed_over() ? Step::kNone : Step::kPlace;
    if (::linkat(dirfd_, stand_in_.c_str(), dirfd_, name_.c_str(), 0) != 0) return Step::kPlace;
    ::unlinkat(dirfd_, stand_in_.c_str(), 0);
    return Step::kNone;
  }

  // Naming an unnamed file needs it open, yet its close must have succeeded
  // first: a second descriptor keeps it alive across the close. Where
  // nothing stands at the name, the file is linked there directly, and no
  // other name ever exists; otherwise it takes a fresh name first and is
  // renamed over what stands there (rename never follows a link).
  Step link_unnamed_file() {
    const UniqueFd keeper(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!keeper || fd_.close() != 0) return Step::kClose;
    const std::string self = "/proc/self/fd/" + std::to_string(keeper.get());
    // Without /proc, AT_EMPTY_PATH names the descriptor itself (it needs
    // CAP_DAC_READ_SEARCH, which root has).
    const auto link_to = [&](const std::string &name) {
      return ::linkat(AT_FDCWD, self.c_str(), dirfd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
             (errno == ENOENT &&
              ::linkat(keeper.get(), "", dirfd_, name.c_str(), AT_EMPTY_PATH) == 0);
    };
    if (link_to(name_)) return Step::kNone;
    if (errno != EEXIST || (flags_ & kNoReplace) != 0) return Step::kPlace;
    for (int attempt = 0; attempt < replacement_detail::kNameAttempts; ++attempt) {
      std::string hidden = hidden_name_beside(name_);
      if (link_to(hidden)) {
        stand_in_ = std::move(hidden);
        return renamed_over() ? Step::kNone : Step::kPlace;
      }
      if (errno != EEXIST) return Step::kPlace;
    }
    return Step::kPlace;
  }

  // The folder of the name: the descriptor itself for a plain name in it.
  bool sync_folder() const {
    if (dirfd_ != AT_FDCWD && name_.find('/') == std::string::npos) {
      return ::fsync(dirfd_) == 0;
    }
    const UniqueFd folder(
        ::openat(dirfd_, folder_of(name_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && ::fsync(folder.get()) == 0;
  }

  int dirfd_ = AT_FDCWD;
  std::string name_;
  std::string stand_in_;  // the stand-in's name; empty for an unnamed file
  unsigned flags_ = 0;
  UniqueFd fd_;
};

}  // namespace t42
