// t42tool base32: the toolkit's Base32 codec over a stream of any size, in
// fixed pieces. Encoding reads whole groups of 5 bytes and decoding hands the
// codec whole groups of 8 symbols, carrying a group cut by the end of a piece
// over to the next, so the output is the same as for the input in one piece.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <t42/crypto.h>
#include "commands.h"
#include "options.h"
#include "support/resource.h"

namespace t42::tool {
namespace {

constexpr std::size_t kGroupBytes = 5;
constexpr std::size_t kGroupSymbols = 8;
constexpr std::size_t kPieceGroups = std::size_t{1} << 14;
constexpr std::size_t kEncodePiece = kPieceGroups * kGroupBytes;
constexpr std::size_t kDecodePiece = kPieceGroups * kGroupSymbols;

constexpr bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\\';
}

// Fills buf as far as the stream goes; short only at the end or on an error.
std::size_t read_piece(std::FILE *in, void *buf, std::size_t size) {
  auto *bytes = static_cast<unsigned char *>(buf);
  std::size_t filled = 0;
  while (filled < size) {
    const std::size_t got = std::fread(bytes + filled, 1, size - filled, in);
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

bool write_out(const void *data, std::size_t size) {
  return std::fwrite(data, 1, size, stdout) == size;
}

int encode(std::FILE *in) {
  std::vector<unsigned char> data(kEncodePiece);
  std::vector<char> text(kPieceGroups * kGroupSymbols + 1);
  for (;;) {
    const std::size_t got = read_piece(in, data.data(), data.size());
    if (got > 0) {
      int symbols = 0;
      base32_encode(data.data(), static_cast<int>(got), text.data(), &symbols);
      if (!write_out(text.data(), static_cast<std::size_t>(symbols))) break;
    }
    if (got < data.size()) break;
  }
  return 0;
}

// The length of the leading part of text[0, size) that holds only whole
// groups and the separators before them; the rest is a group cut short.
std::size_t whole_groups(const char *text, std::size_t size) {
  std::size_t pos = 0;
  for (;;) {
    while (pos < size && is_separator(text[pos])) ++pos;
    if (size - pos < kGroupSymbols) return pos;
    pos += kGroupSymbols;
  }
}

int decode(const char *name, std::FILE *in) {
  // Room for a carried part of a group in front of a whole piece.
  std::vector<char> text(kGroupSymbols - 1 + kDecodePiece);
  std::vector<unsigned char> data(kPieceGroups * kGroupBytes + kGroupBytes + 1);
  std::size_t carried = 0;
  for (;;) {
    const std::size_t got = read_piece(in, text.data() + carried, kDecodePiece);
    const bool at_end = got < kDecodePiece;
    const std::size_t size = carried + got;
    const std::size_t ready = at_end ? size : whole_groups(text.data(), size);

    int decoded = 0;
    const int result = base32_decode(text.data(), static_cast<int>(ready), data.data(), &decoded);
    if (!write_out(data.data(), static_cast<std::size_t>(decoded))) break;
    if (result < 0) {
      return report_failure(
          name,
          "invalid input: a character outside A-Z and 2-7, or a separator inside a "
          "group of 8 symbols");
    }
    carried = size - ready;
    std::memmove(text.data(), text.data() + ready, carried);
    if (at_end) break;
  }
  return 0;
}

int base32(const char *name, const Options &options) {
  const auto &args = options.positional();
  FilePtr file;
  std::FILE *in = stdin;
  if (args.size() == 2 && args[1] != "-") {
    file.reset(std::fopen(args[1].c_str(), "rbe"));
    if (!file) return report_failure(name, "cannot open " + args[1] + ": " + std::strerror(errno));
    in = file.get();
  }

  const int status = args[0] == "encode" ? encode(in) : decode(name, in);
  if (status != 0) return status;
  if (std::ferror(in) != 0) return report_failure(name, "cannot read the input");
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    return report_failure(name, "cannot write standard output");
  }
  return 0;
}

constexpr Operand kOperands[] = {{"encode|decode", ValueKind::kWord}, {"FILE", ValueKind::kFile}};

constexpr Rule kRules[] = {
    {.kind = Rule::Kind::kOperands,
     .message = "usage: t42tool base32 encode|decode [FILE]",
     .min_operands = 1,
     .max_operands = 2},
};

}  // namespace

constexpr Command kBase32Command{
    .name = "base32",
    .summary = "Base32 encode or decode a stream",
    .synopsis = "encode|decode [FILE]",
    .about = {"Encodes or decodes FILE (standard input when it is missing or \"-\") to\n"
              "standard output, in constant memory.\n"
              "\n"
              "encode  writes RFC 4648 Base32 without '=' and without line breaks: a last\n"
              "        short group is zero-filled, so it ends in 'A' where RFC 4648 has '='.\n"
              "decode  reads that form; spaces, tabs, line breaks and backslashes may stand\n"
              "        between groups of 8 symbols. Every group gives 5 bytes, so the zero\n"
              "        bytes that filled a last short group come back at the end.\n"},
    .operands = kOperands,
    .rules = kRules,
    .notes = "A read or write error and invalid input are failures of the work.\n",
    .help_column = 10,
    .run = base32,
};
static_assert(well_formed(kBase32Command));

}  // namespace t42::tool
