/*
 * Finds a version note in an ELF image and splits it into key and value strings. ReadVersionFields
 * opens the file and passes a positioned reader to FindVersionNote, which goes from the ELF header
 * to the section table, then to the section names, and then to the notes of a matching section.
 * ParseVersionFields then cuts the note's content into pairs. Sizes taken from the image are
 * checked against limits before memory is set aside for them. A malformed image gives EINVAL, one
 * without the note ENOMSG.
 */
#include "base/include/platform/version_note.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace platform {
namespace {

constexpr uint32_t kMaxSections = 65535;
constexpr uint64_t kMaxStringTable = 1 << 20;
constexpr uint64_t kMaxNoteSection = 1 << 16;

// Reads integers of either byte order from a string that it only refers to, so the string must
// outlive it. A read past the end returns false and leaves *v unchanged.
class Fields {
 public:
  Fields(const std::string& bytes, bool bigEndian) : b_(bytes), big_(bigEndian) {}
  bool U16(size_t off, uint32_t* v) const { return Get(off, 2, v); }
  bool U32(size_t off, uint32_t* v) const { return Get(off, 4, v); }
  bool U64(size_t off, uint64_t* v) const {
    if (off + 8 > b_.size()) return false;
    uint64_t r = 0;
    for (size_t i = 0; i < 8; ++i) {
      const uint64_t byte = static_cast<unsigned char>(b_[off + (big_ ? i : 7 - i)]);
      r = (r << 8) | byte;
    }
    *v = r;
    return true;
  }
  // An address-sized field: 4 bytes in a 32-bit image, 8 in a 64-bit one.
  bool Addr(size_t off, bool is64, uint64_t* v) const {
    if (is64) return U64(off, v);
    uint32_t w = 0;
    if (!U32(off, &w)) return false;
    *v = w;
    return true;
  }

 private:
  bool Get(size_t off, size_t n, uint32_t* v) const {
    if (off + n > b_.size()) return false;
    uint32_t r = 0;
    for (size_t i = 0; i < n; ++i) {
      // Takes the most significant byte first. Little-endian bytes 34 12 are read from the back:
      // 0x12, then 0x1234.
      const uint32_t byte = static_cast<unsigned char>(b_[off + (big_ ? i : n - 1 - i)]);
      r = (r << 8) | byte;
    }
    *v = r;
    return true;
  }
  const std::string& b_;
  bool big_;
};

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8. In 64 bits, a 32-bit size near its
// maximum does not wrap.
uint64_t Pad4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

// Looks through the notes of one note section for ours.
bool FindInNotes(const std::string& notes, bool big, std::string* desc) {
  Fields f(notes, big);
  uint64_t pos = 0;
  // A note starts with three 4-byte words, so the three reads below stay inside the section.
  while (pos + 12 <= notes.size()) {
    uint32_t namesz = 0, descsz = 0, type = 0;
    f.U32(pos, &namesz);
    f.U32(pos + 4, &descsz);
    f.U32(pos + 8, &type);
    const uint64_t nameAt = pos + 12;
    const uint64_t descAt = nameAt + Pad4(namesz);
    const uint64_t next = descAt + Pad4(descsz);
    // A note that runs past the section ends the search in it. This check also keeps the memcmp
    // and the assign below within bounds.
    if (next > notes.size() || descAt + descsz > notes.size()) return false;
    if (type == kVersionNoteType && namesz == sizeof(kVersionNoteName) &&
        std::memcmp(notes.data() + nameAt, kVersionNoteName, sizeof(kVersionNoteName)) == 0) {
      desc->assign(notes, static_cast<size_t>(descAt), descsz);
      return true;
    }
    pos = next;
  }
  return false;
}

}  // namespace

bool FindVersionNote(const ReadAtFn& readAt, std::string* desc) {
  std::string ident;
  // A 32-bit header has 52 bytes, so an image too short for 64 gets a second try. A 64-bit one of
  // that length fails later, when its fields beyond byte 52 are read.
  if (!readAt(0, 64, &ident) && !readAt(0, 52, &ident)) return Fail(EINVAL);
  if (ident.size() < 52 || std::memcmp(ident.data(),
                                       "\x7f"
                                       "ELF",
                                       4) != 0)
    return Fail(EINVAL);
  // Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 the byte order (1 little, 2 big).
  const bool is64 = ident[4] == 2;
  const bool big = ident[5] == 2;
  if ((ident[4] != 1 && !is64) || (ident[5] != 1 && !big)) return Fail(EINVAL);
  Fields h(ident, big);
  uint64_t shoff = 0;
  uint32_t shentsize = 0, shnum = 0, shstrndx = 0;
  if (!h.Addr(is64 ? 0x28 : 0x20, is64, &shoff) || !h.U16(is64 ? 0x3A : 0x2E, &shentsize) ||
      !h.U16(is64 ? 0x3C : 0x30, &shnum) || !h.U16(is64 ? 0x3E : 0x32, &shstrndx)) {
    return Fail(EINVAL);
  }
  if (shoff == 0 || shnum == 0) return Fail(ENOMSG);  // no section table
  const uint32_t minEntry = is64 ? 64 : 40;
  // Entries may be larger than the standard header, so shentsize is used as the stride. With these
  // limits the table stays below 16 MiB (256 * 65535 bytes).
  if (shentsize < minEntry || shentsize > 256 || shnum > kMaxSections || shstrndx >= shnum) {
    return Fail(EINVAL);
  }
  std::string table;
  if (!readAt(shoff, static_cast<size_t>(shentsize) * shnum, &table)) return Fail(EINVAL);
  Fields t(table, big);

  // Section header fields: name, type, offset, size.
  auto section = [&](uint32_t i, uint32_t* name, uint64_t* offset, uint64_t* size) {
    const size_t base = static_cast<size_t>(i) * shentsize;
    return t.U32(base, name) && t.Addr(base + (is64 ? 0x18 : 0x10), is64, offset) &&
           t.Addr(base + (is64 ? 0x20 : 0x14), is64, size);
  };
  uint32_t strName = 0;
  uint64_t strOff = 0, strSize = 0;
  if (!section(shstrndx, &strName, &strOff, &strSize) || strSize > kMaxStringTable) {
    return Fail(EINVAL);
  }
  std::string names;
  if (!readAt(strOff, static_cast<size_t>(strSize), &names)) return Fail(EINVAL);

  for (uint32_t i = 0; i < shnum; ++i) {
    uint32_t name = 0;
    uint64_t off = 0, size = 0;
    if (!section(i, &name, &off, &size)) return Fail(EINVAL);
    if (name >= names.size()) continue;
    // The string's own terminator stops strcmp even if the table does not end in a zero.
    const char* sectionName = names.c_str() + name;
    if (std::strcmp(sectionName, kVersionNoteSection) != 0) continue;
    if (size > kMaxNoteSection) return Fail(EINVAL);
    std::string notes;
    if (!readAt(off, static_cast<size_t>(size), &notes)) return Fail(EINVAL);
    // A section without the note does not end the search; a later one of the same name may hold
    // it.
    if (FindInNotes(notes, big, desc)) return true;
  }
  return Fail(ENOMSG);
}

// Expects key, zero, value, zero, repeated. "a\0\0b\0c\0" gives a with an empty value and b with
// "c". A key is never empty, since a zero in its place is skipped as padding. On false, the pairs
// read so far remain in fields.
bool ParseVersionFields(std::string_view desc, std::map<std::string, std::string>* fields) {
  fields->clear();
  size_t pos = 0;
  while (pos < desc.size()) {
    if (desc[pos] == '\0') {  // padding after the last pair
      ++pos;
      continue;
    }
    const size_t keyEnd = desc.find('\0', pos);
    if (keyEnd == std::string_view::npos) return false;
    const size_t valueEnd = desc.find('\0', keyEnd + 1);
    if (valueEnd == std::string_view::npos) return false;
    // emplace keeps the first value when a key comes twice.
    fields->emplace(std::string(desc.substr(pos, keyEnd - pos)),
                    std::string(desc.substr(keyEnd + 1, valueEnd - keyEnd - 1)));
    pos = valueEnd + 1;
  }
  return true;
}

bool ReadVersionFields(const std::wstring& path, std::map<std::string, std::string>* fields) {
  // Only a regular file is read: a FIFO would hold the caller until something writes to it.
  const int fd = OpenRegularFile(NativePath(path), O_RDONLY);
  if (fd < 0) return false;
  const ReadAtFn readAt = [fd](uint64_t offset, size_t n, std::string* out) {
    out->assign(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd, &(*out)[done], n - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      // End of file before n bytes counts as failure, so a successful read has filled the whole
      // string.
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  };
  std::string desc;
  const bool found = FindVersionNote(readAt, &desc);
  // Taken before close, so that closing the file cannot affect the code reported.
  const uint32_t err = LastError();
  ::close(fd);
  if (!found) return Fail(err);
  if (!ParseVersionFields(desc, fields)) return Fail(EINVAL);
  return true;
}

}  // namespace platform
