/*
 * Assembles a pax tar archive in memory and saves it in one go. The public entry methods only
 * choose a type flag and which of link and data to pass; add then appends a pax header block, its
 * records, a ustar header and the data to content_, so entries stand in call order. Nothing
 * reaches the disk until write.
 */
#include "tar_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "test_support.h"

namespace t42::test {

namespace {

constexpr std::size_t kBlock = 512;

// width - 1 octal digits and a terminating NUL.
void octal(char *field, std::size_t width, unsigned long long value) {
  field[width - 1] = '\0';
  // Digits are filled from the right, and whatever exceeds width - 1 of them is dropped: width 8
  // turns 0644 into "0000644" and keeps only 21 bits.
  for (std::size_t i = width - 1; i-- > 0; value >>= 3)
    field[i] = static_cast<char>('0' + (value & 7));
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
std::string record(const std::string &key, const std::string &value) {
  const std::size_t body = key.size() + value.size() + 3;
  // The length's own digits can lengthen the record: "path" with "a" has body 8 and fits at 9, but
  // with "ab" body 9 fails at 10 and settles at 11.
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

// The outer modulo keeps an aligned buffer unchanged: 700 bytes gain 324, 1024 gain none.
void pad(std::string &out) { out.append((kBlock - out.size() % kBlock) % kBlock, '\0'); }

void header(std::string &out, const std::string &name, char typeflag, const TarMeta &meta,
            std::size_t size, const std::string &link) {
  char h[kBlock] = {};
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  octal(h + 100, 8, meta.mode);
  octal(h + 108, 8, meta.uid);
  octal(h + 116, 8, meta.gid);
  octal(h + 124, 12, size);
  octal(h + 136, 12, static_cast<unsigned long long>(meta.mtime_sec));
  h[156] = typeflag;
  std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  octal(h + 329, 8, meta.device_major);
  octal(h + 337, 8, meta.device_minor);
  // The checksum counts its own field as eight spaces, so this must follow every other field.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  // Width 7 gives six digits and a NUL, leaving the last space in place.
  octal(h + 148, 7, sum);
  out.append(h, kBlock);
}

}  // namespace

TarWriter &TarWriter::file(const std::string &name, const std::string &data, TarMeta meta) {
  return add(name, '0', meta, "", data);
}
TarWriter &TarWriter::folder(const std::string &name, TarMeta meta) {
  return add(name, '5', meta, "", "");
}
TarWriter &TarWriter::symlink(const std::string &name, const std::string &target, TarMeta meta) {
  return add(name, '2', meta, target, "");
}
TarWriter &TarWriter::hardlink(const std::string &name, const std::string &source, TarMeta meta) {
  return add(name, '1', meta, source, "");
}
TarWriter &TarWriter::special(const std::string &name, char typeflag, TarMeta meta) {
  return add(name, typeflag, meta, "", "");
}

// Every entry gets a pax header with its full name, link and mtime to the
// nanosecond; the ustar header holds what fits.
TarWriter &TarWriter::add(const std::string &name, char typeflag, const TarMeta &meta,
                          const std::string &link, const std::string &data) {
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09ld", meta.mtime_nsec);
  std::string pax =
      record("path", name) + record("mtime", std::to_string(meta.mtime_sec) + fraction);
  if (!link.empty()) pax += record("linkpath", link);
  for (std::size_t start = 0; start < meta.pax.size();) {
    const std::size_t end = std::min(meta.pax.find('\n', start), meta.pax.size());
    const std::string line = meta.pax.substr(start, end - start);
    const std::size_t equals = line.find('=');
    // "uid=4294967296" becomes "18 uid=4294967296\n". Without a '=', the whole line would serve as
    // both key and value.
    pax += record(line.substr(0, equals), line.substr(equals + 1));
    start = end + 1;
  }
  // The records are built first because this header needs their total size, padding excluded.
  header(content_, "PaxHeaders/entry", 'x', {0644}, pax.size(), "");
  content_ += pax;
  pad(content_);
  header(content_, name, typeflag, meta, data.size(), link);
  content_ += data;
  pad(content_);
  return *this;
}

const std::string &TarWriter::write() {
  // Two zero blocks end the archive; content_ stays without them, so more entries can be added and
  // write called again.
  write_file(path_, content_ + std::string(2 * kBlock, '\0'));
  return path_;
}

}  // namespace t42::test
