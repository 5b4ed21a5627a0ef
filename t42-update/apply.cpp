#include "apply.h"

#include <unistd.h>

#include <cerrno>

#include <t42/install.h>
#include "exit_status.h"
#include "modules.h"
#include "placement.h"
#include "signature_check.h"
#include "unpacker.h"

namespace t42::update {
namespace {

// Installs the payload into the writable root, loads its modules and
// commits; a module that does not load rolls the release back.
int install_release(const Target &target, const ApplySettings &settings, int payload,
                    AfterInstall after, bool allow_downgrade) {
  const std::string list = in_root(target.root, target.system_root, settings.module_list);
  const ListMark before = mark_list(list);
  LibraryMessage message;
  LibraryOptions options(target);
  options.allow_downgrade(allow_downgrade).recording_boot();
  if (t42_install_fd_with(target.root.c_str(), payload, options.get(), message.data(),
                          LibraryMessage::size()) != 0) {
    const int error = errno;
    target.log.step("install failed: " + message.text(error));
    return install_failure_status(error);
  }
  target.log.step("release installed");

  const ModulesLoaded modules =
      load_listed_modules(target.root, target.system_root, settings.module_list, before,
                          settings.load_module, target.log);
  if (modules.status != kDone) {
    if (t42_install_rollback_with(target.root.c_str(), options.get(), message.data(),
                                  LibraryMessage::size()) != 0) {
      target.log.step("rollback failed: " + message.text(errno));
      return kModuleRollbackFailed;
    }
    target.log.step("release rolled back, the previous release is back");
    return kModuleFailed;
  }

  if (after == AfterInstall::kLeaveUncommitted) {
    target.log.step("release left uncommitted; commit or roll it back with t42-update");
    return kDone;
  }
  if (after == AfterInstall::kForReboot) {
    target.log.step("release left uncommitted; the health check at the next boot commits it");
    return kDone;
  }
  // The kernel keeps the module it has: what runs now is not the release
  // whole, and only the boot into it can show that the release is healthy.
  if (modules.already_loaded) {
    target.log.step(
        "release left uncommitted, as a module it brings was already loaded; after a reboot "
        "the health check commits it");
    return kDone;
  }
  if (t42_install_commit(target.root.c_str(), message.data(), LibraryMessage::size()) != 0) {
    target.log.step("commit failed: " + message.text(errno));
    return kNotCommitted;
  }
  target.log.step("release committed");
  // A last sync that failed once the commit was done.
  if (message.data()[0] != '\0') target.log.step(message.data());
  return kDone;
}

}  // namespace

int run_apply(const Target &target, const ApplySettings &settings, const std::string &package,
              const std::string &signature, AfterInstall after, bool allow_downgrade) {
  if (const int refused = refuse_unless_idle(target); refused != kDone) return refused;

  // 1. The unpacker's copy of the package, and the signature over that copy:
  // the bytes checked are the bytes unpacked.
  Placed placed = Placed::kCopied;
  if (const int status = place_package(package, settings.package_path, target.log, placed);
      status != kDone) {
    return status;
  }
  if (const int status = check_signature(settings.package_path, signature, settings.pubkey,
                                         settings.accept_sha1, target.log);
      status != kDone) {
    ::unlink(settings.package_path.c_str());
    if (placed == Placed::kCopied) ::unlink(package.c_str());
    target.log.step("refused " + package + " and deleted it");
    return status;
  }

  // 2. Unpack. Only a payload that this run of the unpacker vouched for
  // counts, read from the descriptor opened here.
  ::unlink(settings.payload_path.c_str());
  const int unpacked = run_unpacker(settings.unpacker, target.log);
  ::unlink(settings.package_path.c_str());  // the unpacker's job, unless it could not run
  if (unpacked != kDone) {
    ::unlink(settings.payload_path.c_str());
    target.log.step("no payload from the unpacker");
    return kNotUnpacked;
  }
  const UniqueFd payload = take_payload(settings.payload_path, target.log);
  if (!payload) return kNotUnpacked;

  // 3. Install, with / writable only in between.
  WriteWindow window(target.system_root, target.log, target.remounts);
  if (!window.open()) return kRootNotWritable;
  const int status = install_release(target, settings, payload.get(), after, allow_downgrade);
  return close_window(window, status);
}

}  // namespace t42::update
