// t42tool inspect: reads an update package with the unpacker's own reader
// (header, key, envelope, payload) without writing the payload anywhere, and
// prints a summary, or with --json one JSON object.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.h"
#include "crypto/key_loader.h"
#include "crypto/ossl.h"
#include "options.h"
#include "package/package_format.h"
#include "package/package_reader.h"
#include "package/package_writer.h"
#include "package_cli.h"
#include "support/json_text.h"
#include "support/resource.h"
#include "support/secret_string.h"

namespace t42::tool {

namespace {

namespace pkg = t42::package;

// What reading the package found. A field stays empty until its step has
// been read.
struct Inspection {
  std::string package;
  // The header fields are optional so that a field not yet read differs from one that holds 0; the
  // JSON form prints null for the former.
  std::optional<pkg::MagicBytes> magic;
  std::optional<unsigned> ver;
  std::optional<std::int32_t> filesize;
  std::optional<unsigned> offset;
  std::optional<unsigned> len;
  // The four flags from here to payload_decrypted turn true in this order as the reading advances,
  // and a failure leaves the later ones false.
  bool key_opened = false;
  std::string key_type;
  int key_bits = 0;
  bool envelope_opened = false;
  bool payload_started = false;
  bool payload_decrypted = false;
  std::uint64_t encrypted = 0;  // bytes of the payload read
  std::uint64_t plain = 0;      // plain bytes they decrypted to
  // The step that failed (its name in the JSON form) and why; empty when the
  // package opened and decrypted completely.
  std::string failed_step;
  // Also the mark of success: an empty text means ok in the JSON form and exit status 0, so each
  // failure has to put a message here.
  std::string error;

  // False also when the magic was never read; callers that must tell the two apart test magic
  // first.
  [[nodiscard]] bool magic_is_t4v() const {
    return magic && std::equal(magic->begin(), magic->end(), pkg::kMagic.begin());
  }
  // Compares the low 32 bits, as the field can hold no more: a payload of 4294967301 bytes matches
  // a filesize of 5, and one of 4294967295 bytes matches -1. The plain count is complete only once
  // payload_decrypted is set.
  [[nodiscard]] bool filesize_matches() const {
    return filesize &&
           static_cast<std::uint32_t>(*filesize) == static_cast<std::uint32_t>(plain & UINT32_MAX);
  }
};

// Opens the key block with the passphrase and prints nothing: why a block
// does not open goes into inspect's own error line.
class QuietKeyOpener final : public pkg::KeyOpener {
 public:
  // Keeps the pointer, not a copy, so the passphrase must outlive the opener.
  explicit QuietKeyOpener(const char *passphrase) : passphrase_(passphrase) {}
  ossl::PkeyPtr open(const unsigned char *block, std::size_t size) override {
    const std::vector<char> pem_text = pkg::key_block_text(block, size);
    crypto::LoadedKey loaded =
        crypto::read_privkey_mem(pem_text.data(), static_cast<int>(size), passphrase_);
    // Kept before returning because the caller receives just the key. Each call replaces the
    // reasons of the one before.
    reasons_ = std::move(loaded.reasons);
    return std::move(loaded.key);
  }
  // The library's reasons why the last block did not open.
  [[nodiscard]] const std::string &reasons() const { return reasons_; }

 private:
  const char *passphrase_;
  std::string reasons_;
};

// Fills an Inspection from the reader's reports.
class Recorder final : public pkg::OpeningReport, public pkg::StreamReport {
 public:
  // Holds references to both, so the Inspection and the opener must outlive the recorder; inspect
  // declares them first.
  Recorder(Inspection &found, const QuietKeyOpener &opener) : found_(found), opener_(opener) {}

  // The reader calls these as it goes, and each value is stored at once. A package that breaks off
  // after ver thus still shows its magic and ver.
  void magic(const pkg::MagicBytes &bytes) override { found_.magic = bytes; }
  void ver(std::uint8_t ver) override { found_.ver = ver; }
  void filesize(std::int32_t filesize) override { found_.filesize = filesize; }
  void offset(std::uint16_t offset) override { found_.offset = offset; }
  void len(std::uint16_t len) override { found_.len = len; }
  void key(EVP_PKEY *key) override {
    found_.key_opened = true;
    const char *type = EVP_PKEY_get0_type_name(key);
    // The type name can be null for a key without a provider name, and a std::string must not be
    // built from null. The text is copied, as the key owns it.
    found_.key_type = type != nullptr ? type : "?";
    found_.key_bits = EVP_PKEY_get_bits(key);
  }
  // Left empty so that the session key and IV reach neither the Inspection nor the output.
  void session(const pkg::SessionKey & /*session_key*/, const pkg::Iv & /*iv*/) override {}

  // The step that stopped the package, and why.
  void failed(const pkg::PackageError &error) {
    found_.failed_step = pkg::step_text(error.step).name;
    found_.error = error.message;
    if (error.read_failed) return;
    if (error.step == pkg::Step::kKey && !opener_.reasons().empty()) {
      found_.error += ": " + opener_.reasons();
    }
    if (error.step == pkg::Step::kEnvelope || error.step == pkg::Step::kPayload ||
        error.step == pkg::Step::kFinalBlock) {
      found_.error = pkg::openssl_error(error.message);
    }
  }

 private:
  Inspection &found_;
  const QuietKeyOpener &opener_;
};

// Runs the reader over the package and returns what it found. A PackageError becomes part of the
// result instead of leaving the function, so the caller can print the fields read before the
// failure.
Inspection inspect(const std::string &path, const char *passphrase) {
  Inspection found;
  found.package = path;
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    // "input" is a step name of its own, set here because the reader has not started and no Step
    // exists for it.
    found.failed_step = "input";
    found.error = "cannot open " + path + ": " + std::strerror(errno);
    return found;
  }

  // The source reads through the descriptor owned by `in`, which therefore has to be declared
  // first and is closed last.
  pkg::Source source(in.get());
  QuietKeyOpener opener(passphrase);
  Recorder recorder(found, opener);
  std::uint64_t payload_at = 0;
  pkg::ByteCounter counter;
  try {
    // Reads everything in front of the payload and reports each part to the recorder. The context
    // it returns is ready to decrypt and is freed when the try block ends.
    const ossl::CipherCtxPtr ctx = pkg::open_package(source, opener, recorder);
    found.envelope_opened = true;
    // Must be taken before decrypt_payload reads on. If 2084 bytes come before the payload and
    // 3108 have been read at the end, the encrypted size is 3108 - 2084 = 1024.
    payload_at = source.consumed();
    found.payload_started = true;
    // The counter stands where a file would: it receives the plain bytes and keeps their number.
    pkg::decrypt_payload(source, ctx.get(), counter, recorder);
    found.payload_decrypted = true;
  } catch (const pkg::PackageError &error) {
    recorder.failed(error);
  }
  // Done after the try block so that a payload that fails midway still gets its counts, up to the
  // point where reading stopped.
  if (found.payload_started) {
    found.encrypted = source.consumed() - payload_at;
    found.plain = counter.count();
  }
  return found;
}

// Prints a line for each part that was reached, so the output for a broken package ends early. The
// error is not shown here; cmd_inspect sends it to standard error.
void print_summary(const Inspection &found) {
  if (found.magic) std::printf("magic     %s\n", found.magic_is_t4v() ? "T4V" : "(not T4V)");
  if (found.ver) std::printf("ver       %u\n", *found.ver);
  if (found.filesize) std::printf("filesize  %d\n", static_cast<int>(*found.filesize));
  if (found.offset) std::printf("offset    %u\n", *found.offset);
  if (found.len) std::printf("len       %u\n", *found.len);
  if (found.key_opened) {
    std::printf("key       %s, %d bits, opened\n", found.key_type.c_str(), found.key_bits);
  }
  if (found.envelope_opened) std::puts("envelope  opened");
  // A partly decrypted payload gets no line here, while the JSON form does give its partial
  // counts.
  if (found.payload_decrypted) {
    std::printf("payload   %llu bytes encrypted, %llu bytes plain\n",
                static_cast<unsigned long long>(found.encrypted),
                static_cast<unsigned long long>(found.plain));
    // A mismatch is a remark, not an error, and leaves the exit status alone.
    if (!found.filesize_matches()) {
      std::puts("note      filesize differs from the payload's size (the unpacker ignores it)");
    }
  }
}

// ---- The JSON form ---------------------------------------------------------

std::string json_bool(bool value) { return value ? "true" : "false"; }

template <typename T>
std::string json_number(const std::optional<T> &value) {
  return value ? std::to_string(*value) : "null";
}

// The flag decides, not the text: a present but empty text gives "" and not null.
std::string json_text_or_null(bool present, std::string_view text) {
  return present ? json_string(text) : "null";
}

// A JSON object, its members in the order they are added.
class JsonObject {
 public:
  // The name is quoted here, but value must already be JSON text; that is how one object's text()
  // becomes a member of another. Duplicate names are not checked.
  JsonObject &add(std::string_view name, const std::string &value) {
    // The opening brace is written with the first member, so an empty text_ means that nothing has
    // been added yet.
    text_ += text_.empty() ? "{" : ",";
    text_ += json_string(name) + ":" + value;
    return *this;
  }
  // Closes a copy, so members can still be added afterwards; an object without members gives {}.
  [[nodiscard]] std::string text() const { return (text_.empty() ? "{" : text_) + "}"; }

 private:
  std::string text_;
};

void print_json(const Inspection &found) {
  const bool ok = found.error.empty();
  // Turns a plain value into an optional for json_number, so that a key size or byte count that
  // was never reached prints as null and not as 0.
  const auto when = [](bool reached, auto value) {
    return reached ? std::optional(value) : std::nullopt;
  };
  // The magic is shown as text whatever it holds; json_string escapes the bytes that don't form
  // valid UTF-8, so the line stays valid JSON.
  const std::string magic =
      found.magic ? json_string(std::string_view(
                        reinterpret_cast<const char *>(found.magic->data()), found.magic->size()))
                  : "null";

  // All members are present whatever happened, with null for what was not reached. A failure
  // before the payload puts the same message in the outer error and in the envelope's; one in the
  // payload leaves the envelope's error null. filesize_matches stays null until decryption has
  // finished, since a partial count would give a false mismatch.
  const std::string json =
      JsonObject()
          .add("package", json_string(found.package))
          .add("ok", json_bool(ok))
          .add("failed_step", json_text_or_null(!ok, found.failed_step))
          .add("error", json_text_or_null(!ok, found.error))
          .add("header", JsonObject()
                             .add("magic", magic)
                             .add("ver", json_number(found.ver))
                             .add("filesize", json_number(found.filesize))
                             .add("offset", json_number(found.offset))
                             .add("len", json_number(found.len))
                             .text())
          .add("key", JsonObject()
                          .add("opened", json_bool(found.key_opened))
                          .add("type", json_text_or_null(found.key_opened, found.key_type))
                          .add("bits", json_number(when(found.key_opened, found.key_bits)))
                          .text())
          .add("envelope", JsonObject()
                               .add("opened", json_bool(found.envelope_opened))
                               .add("error", json_text_or_null(!found.envelope_opened, found.error))
                               .text())
          .add("payload",
               JsonObject()
                   .add("decrypted", json_bool(found.payload_decrypted))
                   .add("encrypted", json_number(when(found.payload_started, found.encrypted)))
                   .add("plain", json_number(when(found.payload_started, found.plain)))
                   .add("filesize_matches",
                        found.payload_decrypted ? json_bool(found.filesize_matches()) : "null")
                   .text())
          .text();
  // puts adds the line break that ends the object.
  std::puts(json.c_str());
}

int run_inspect(const char *name, const Options &options) {
  t42::SecretString passphrase;
  passphrase_from_options(options, passphrase);

  const Inspection found = inspect(options.positional().front(), passphrase.c_str());
  if (options.has("--json")) {
    print_json(found);
  } else {
    print_summary(found);
  }
  // The summary is the command's result: output that did not reach standard
  // output (a full disk, a closed pipe) is a failure too.
  const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  int status = kExitOk;
  if (!found.error.empty()) status = report_failure(name, found.error);
  if (!written) status = report_failure(name, "cannot write standard output");
  return status;
}

constexpr Option kOptions[] = {
    kFirmwareOption,
    kPassphraseOption,
    kPassphraseFileOption,
    {.name = "--json",
     .help = "print one JSON object instead of the summary (its\n"
             "members: t42tool(1)); the exit status and standard\n"
             "error are the same"},
};

constexpr Operand kOperands[] = {{"PACKAGE", ValueKind::kFile}};

constexpr Rule kRules[] = {
    kOnePassphraseRule,
    kPassphraseNotEmptyRule,
    {.kind = Rule::Kind::kOperands,
     .message = "give exactly one PACKAGE",
     .min_operands = 1,
     .max_operands = 1},
};

}  // namespace

constexpr Command kInspectCommand{
    .name = "inspect",
    .summary = "check an update package without unpacking it",
    .synopsis =
        "PACKAGE\n"
        "(--firmware IMAGE | --passphrase TEXT | --passphrase-file FILE)\n"
        "[--json]",
    .about = {"Prints the package's header, opens its key with the passphrase, opens the\n"
              "envelope and decrypts the payload without writing it.\n"},
    .options = kOptions,
    .operands = kOperands,
    .rules = kRules,
    .help_column = 23,
    .run = run_inspect,
};
static_assert(well_formed(kInspectCommand));

}  // namespace t42::tool
