// The "file" event log backend (format: eventlog_file.h).
#include "base/include/platform/eventlog/eventlog_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/paths.h"

namespace platform {
namespace {

// Begins with '#', so where the header line is read as an ordinary line, IsSkippable passes over
// it like a comment.
constexpr std::string_view kHeaderTag = "#corvane-eventlog";
constexpr size_t kChunkBytes = 64 * 1024;

struct TypeName {
  uint16_t type;
  std::string_view name;
};
// Used in both directions: ParseType looks up the name, FormatEventLogLine the code. A code
// without an entry here is written as a decimal number, which ParseType also accepts.
constexpr TypeName kTypeNames[] = {
    {kEventLogError, "error"},
    {kEventLogWarning, "warning"},
    {kEventLogInformation, "information"},
    {kEventLogAuditSuccess, "audit_success"},
    {kEventLogAuditFailure, "audit_failure"},
};

// The whole text must be a number that fits T: "0x1F" gives 31, while "12a", "-1", an empty field
// and 4294967296 for a 32-bit field fail. On failure *out may already hold the digits read so far.
template <typename T>
bool ParseUnsigned(std::string_view text, T* out) {
  int base = 10;
  // A bare "0x" is too short for this branch; it is tried as decimal, stops at the 'x' and fails.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool ParseType(std::string_view text, uint16_t* type) {
  for (const auto& t : kTypeNames) {
    if (text == t.name) {
      *type = t.type;
      return true;
    }
  }
  return ParseUnsigned(text, type);
}

// Unescapes one field into out. A backslash that starts no escape stands for itself, so a
// person can write "DOMAIN\user" as it is.
bool Unescape(std::string_view field, std::string* out) {
  out->clear();
  size_t i = 0;
  while (i < field.size()) {
    size_t bs = field.find('\\', i);
    if (bs == std::string_view::npos) {
      out->append(field.data() + i, field.size() - i);
      break;
    }
    out->append(field.data() + i, bs - i);
    // A backslash at the very end of the field has no successor; the NUL sends it to the default
    // case, which keeps it as text.
    char c = bs + 1 < field.size() ? field[bs + 1] : '\0';
    switch (c) {
      case '\\':
        out->push_back('\\');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      default:
        out->push_back('\\');
        i = bs + 1;
        continue;
    }
    i = bs + 2;
  }
  return true;
}

// Appends to out without clearing it, so FormatEventLogLine can build a line piece by piece. Tab
// and line feed would otherwise split the field or the line, and a carriage return at the end
// would be dropped by the parser.
void Escape(std::string_view text, std::string* out) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      default:
        out->push_back(c);
    }
  }
}

// The record number at the start of a line, without parsing the rest.
bool LeadingNumber(std::string_view line, uint32_t* number) {
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return false;
  return ParseUnsigned(line.substr(0, tab), number);
}

bool IsSkippable(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.empty() || line[0] == '#';
}

}  // namespace

// On false, out may hold a mix of this line and the one parsed before, so it must not be used
// then.
bool ParseEventLogLine(std::string_view line, EventLogLine* out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (IsSkippable(line)) return false;
  std::string_view fields[6];
  size_t start = 0;
  for (int i = 0; i < 6; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      // The five fields before the account must each end in a tab; the account alone may end the
      // line.
      if (i != 5) return false;
      fields[i] = line.substr(start);
      // Placing start beyond the end keeps the loop below from running. After "...account\t" start
      // equals line.size() instead, so the loop runs once and yields one empty string.
      start = line.size() + 1;  // no strings
    } else {
      fields[i] = line.substr(start, tab - start);
      start = tab + 1;
    }
  }
  if (!ParseUnsigned(fields[0], &out->number) || !ParseUnsigned(fields[1], &out->time) ||
      !ParseType(fields[2], &out->type) || !Unescape(fields[3], &out->source) ||
      !ParseUnsigned(fields[4], &out->eventId) || !Unescape(fields[5], &out->account)) {
    return false;
  }
  size_t count = 0;
  while (start <= line.size()) {
    size_t tab = line.find('\t', start);
    std::string_view field =
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    // Existing elements are overwritten in place, so ReadForward, which passes the same line_ for
    // each line, reuses their memory.
    if (out->strings.size() <= count) out->strings.emplace_back();
    if (!Unescape(field, &out->strings[count])) return false;
    ++count;
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  out->strings.resize(count);  // keeps the capacity of the strings for the next line
  return true;
}

std::string FormatEventLogLine(const EventLogLine& record) {
  std::string out = std::to_string(record.number) + '\t' + std::to_string(record.time) + '\t';
  bool named = false;
  for (const auto& t : kTypeNames) {
    if (t.type == record.type) {
      out.append(t.name);
      named = true;
    }
  }
  if (!named) out += std::to_string(record.type);
  out += '\t';
  Escape(record.source, &out);
  out += '\t' + std::to_string(record.eventId) + '\t';
  Escape(record.account, &out);
  // The tab goes before each string, so one empty string leaves a trailing tab and no strings
  // leave none, the difference ParseEventLogLine relies on.
  for (const auto& s : record.strings) {
    out += '\t';
    Escape(s, &out);
  }
  return out;
}

std::string FormatEventLogHeader(uint64_t generation, uint32_t next) {
  return std::string(kHeaderTag) + " generation=" + std::to_string(generation) +
         " next=" + std::to_string(next);
}

uint64_t ParseEventLogGeneration(std::string_view firstLine) {
  // A first line that is no header counts as generation 0, the same as a log without one.
  if (firstLine.substr(0, kHeaderTag.size()) != kHeaderTag) return 0;
  size_t at = firstLine.find("generation=");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = firstLine.substr(at + 11);
  uint64_t g = 0;
  // Stops at the space after the number. Without digits, or with a value too large for 64 bits, g
  // keeps its 0.
  std::from_chars(rest.data(), rest.data() + rest.size(), g);
  return g;
}

std::wstring FileEventLog::ConfiguredPath() {
  return PlatformSetting(L"eventlog_file", BinDir() + L"eventlog/security.log");
}

FileEventLog::~FileEventLog() { Close(); }

// Opens the file, creating it if missing, then remembers its identity, resets the read state,
// takes the header and scans the records. Scan comes last because it starts at the dataStart_ that
// AdoptHeader sets.
bool FileEventLog::Open(std::wstring_view /*logName*/) {
  Close();
  narrowPath_ = NativePath(path_);
  int fd = ::open(narrowPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    size_t slash = path_.rfind(L'/');
    if (slash != std::wstring::npos) MakeDirs(path_.substr(0, slash));
    // O_EXCL makes this fail if another process created the file in between, so a log already
    // there is not given a second header. The open after this block then serves either case, and
    // its errno is the one reported.
    int wfd = ::open(narrowPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (wfd >= 0) {
      std::string header = FormatEventLogHeader(0, 1) + "\n";
      ssize_t n = ::write(wfd, header.data(), header.size());
      (void)n;
      ::close(wfd);
    }
    fd = ::open(narrowPath_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    SaveErrno();
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (errno == 0 || S_ISREG(st.st_mode) == 0) errno = EINVAL;
    // Saved before the close, which could overwrite errno.
    SaveErrno();
    ::close(fd);
    return false;
  }
  // Must be set before ReadHeader, which reads through fd_. The device and inode kept next let
  // Changed notice that the path now names another file.
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // The read-ahead and position belong to the file opened before; left in place, they would serve
  // old bytes at the same offsets.
  chunk_.clear();
  chunkStart_ = 0;
  havePos_ = false;
  generation_ = 0;
  dataStart_ = 0;
  headerPending_ = false;
  Header header;
  if (!ReadHeader(&header)) {
    Close();
    return false;
  }
  AdoptHeader(header);
  return Scan();
}

// Returns false only for a read error. An empty file, or a first line still without its line feed,
// gives true with complete false.
bool FileEventLog::ReadHeader(Header* header) {
  // Read apart from the read-ahead, which may hold what the file was before: a few hundred
  // bytes hold a header, a longer first line is read up to the longest line.
  header->complete = false;
  // The second size has one byte more than the longest line, room for its line feed. Both attempts
  // start at offset 0, so the second replaces what the first read.
  for (size_t want : {size_t{512}, kMaxLineBytes + 1}) {
    header->line.resize(want);
    ssize_t n;
    do {
      n = ::pread(fd_, &header->line[0], want, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      SaveErrno();
      return false;
    }
    header->line.resize(static_cast<size_t>(n));
    const size_t lf = header->line.find('\n');
    if (lf != std::string::npos) {
      header->line.resize(lf);
      header->complete = true;
      break;
    }
    if (static_cast<size_t>(n) < want) break;  // the whole file is read
  }
  // A first line longer than any line is read as none: no header.
  header->isHeader = header->complete && header->line.size() <= kMaxLineBytes &&
                     header->line.compare(0, kHeaderTag.size(), kHeaderTag) == 0;
  // The header "#corvane-eventlog generation=0 next=1" has 37 bytes, so the first record line
  // starts at offset 38.
  header->after = header->complete ? header->line.size() + 1 : 0;
  return true;
}

// Without a header, generation_ and dataStart_ keep the zeros set by Open, and lines are read from
// the start of the file.
void FileEventLog::AdoptHeader(const Header& header) {
  // A first line not complete yet is not read yet: it may become the header.
  headerPending_ = !header.complete && header.line.size() <= kMaxLineBytes;
  if (header.isHeader) {
    generation_ = ParseEventLogGeneration(header.line);
    dataStart_ = header.after;
  }
}

// May be called repeatedly: fd_ is -1 after the first time. The read-ahead memory is given back as
// well, since clear alone would keep it.
void FileEventLog::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  chunk_.clear();
  chunk_.shrink_to_fit();
  havePos_ = false;
  haveRecords_ = false;
}

// Loops until the chunk holds a whole line, reading more behind a partial one. text points into
// chunk_ or longHead_, so it is valid only until the next call; ReadForward copies it into line_
// first.
FileEventLog::Line FileEventLog::ReadLine(uint64_t offset, std::string_view* text,
                                          uint64_t* after) {
  for (;;) {
    // The upper bound is inclusive: an offset just behind the chunk counts as an empty partial
    // line, and reading goes on from there.
    if (offset >= chunkStart_ && offset <= chunkStart_ + chunk_.size()) {
      size_t at = static_cast<size_t>(offset - chunkStart_);
      const char* begin = chunk_.data() + at;
      const void* lf = std::memchr(begin, '\n', chunk_.size() - at);
      if (lf != nullptr) {
        size_t len = static_cast<const char*>(lf) - begin;
        if (len > kMaxLineBytes) return SkipLongLine(offset, text, after);
        *text = std::string_view(begin, len);
        *after = offset + len + 1;
        return IsSkippable(*text) ? Line::kSkip : Line::kRecord;
      }
      // Checked before reading more, so at most 64 KiB is carried over and the chunk stays within
      // 128 KiB.
      if (chunk_.size() - at > kMaxLineBytes) return SkipLongLine(offset, text, after);
      // Keep the partial line and read more behind it.
      chunk_.erase(0, at);
      chunkStart_ = offset;
    } else {
      chunk_.clear();
      chunkStart_ = offset;
    }
    size_t had = chunk_.size();
    size_t want = kChunkBytes > had ? kChunkBytes : had;  // double for long lines
    chunk_.resize(had + want);
    ssize_t n;
    do {
      n = ::pread(fd_, &chunk_[had], want, static_cast<off_t>(chunkStart_ + had));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      SaveErrno();
      // Cuts off the bytes that were added but not filled; a later call would otherwise take them
      // for file content.
      chunk_.resize(had);
      return Line::kFailed;
    }
    chunk_.resize(had + static_cast<size_t>(n));
    // End of file. The partial line stays in chunk_, and the next call with this offset tries to
    // read the rest behind it.
    if (n == 0) return Line::kIncomplete;
  }
}

FileEventLog::Line FileEventLog::SkipLongLine(uint64_t offset, std::string_view* text,
                                              uint64_t* after) {
  // The head of the line says its record number; the rest is looked through for its end
  // without being kept.
  longHead_.assign(chunk_, static_cast<size_t>(offset - chunkStart_), kLongLineHead);
  // Drops the bytes of the long line; the next ReadLine, at the offset after it, then loads a
  // fresh chunk.
  chunk_.clear();
  chunkStart_ = offset;
  std::vector<char> scan(kChunkBytes);
  for (uint64_t at = offset;;) {
    ssize_t n;
    do {
      n = ::pread(fd_, scan.data(), scan.size(), static_cast<off_t>(at));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      SaveErrno();
      return Line::kFailed;
    }
    if (n == 0) return Line::kIncomplete;
    const void* lf = std::memchr(scan.data(), '\n', static_cast<size_t>(n));
    if (lf != nullptr) {
      *after = at + static_cast<uint64_t>(static_cast<const char*>(lf) - scan.data()) + 1;
      *text = longHead_;
      return Line::kTooLong;
    }
    at += static_cast<uint64_t>(n);
  }
}

// Called at the start of each ReadForward, before any line is taken from the read-ahead. It
// compares the file under the path with the open one, then the size, then the header.
bool FileEventLog::Changed() {
  struct stat named;
  struct stat opened;
  // A path that no longer resolves counts as changed, though fd_ could still read the old file.
  if (::stat(narrowPath_.c_str(), &named) != 0) return true;
  if (::fstat(fd_, &opened) != 0) return true;
  if (named.st_dev != dev_ || named.st_ino != ino_) return true;
  // The file now ends before the place already read up to, so it was cut short.
  if (havePos_ && static_cast<uint64_t>(opened.st_size) < pos_) return true;
  if (static_cast<uint64_t>(opened.st_size) < dataStart_) return true;
  // Rewritten in place: the header line tells. It is read like any line: not complete yet
  // means not there yet.
  Header header;
  // A header that cannot be read is not taken for a change.
  if (!ReadHeader(&header)) return false;
  if (headerPending_) {
    if (!header.complete) return false;
    // The records read so far stay valid: until now the file had no complete first line, so this
    // only supplies the generation and data start missed at Open.
    AdoptHeader(header);  // the first line was being written when the log was opened
    return false;
  }
  if (!header.complete) return dataStart_ != 0;  // a header rewritten, not complete yet
  if (dataStart_ != 0 && !header.isHeader) return true;
  // A first line that is not a header compares as generation 0. A log opened at generation 3 and
  // cleared to 4 is reported here even if it has already grown past the old position.
  return (header.isHeader ? ParseEventLogGeneration(header.line) : 0) != generation_;
}

// Reads every complete line from dataStart_ on and keeps the first number as oldest_ and the
// highest as newest_. Lines too long to be held count as well, through their head.
bool FileEventLog::Scan() {
  haveRecords_ = false;
  uint64_t offset = dataStart_;
  for (;;) {
    std::string_view text;
    uint64_t after;
    Line l = ReadLine(offset, &text, &after);
    if (l == Line::kFailed) return false;
    // offset stays at the start of the unfinished line, so a later read sees that line once it is
    // complete.
    if (l == Line::kIncomplete) break;
    uint32_t number;
    if ((l == Line::kRecord || l == Line::kTooLong) && LeadingNumber(text, &number)) {
      if (!haveRecords_) {
        oldest_ = newest_ = number;
        haveRecords_ = true;
      } else if (number > newest_) {
        newest_ = number;
      }
    }
    offset = after;
  }
  // A read of the record after the newest starts here.
  havePos_ = haveRecords_;
  pos_ = offset;
  // With newest_ 43 this is 44: a read from 44 goes on at the end, a read from 40 starts over.
  posNumber_ = haveRecords_ ? newest_ + 1 : 0;
  return true;
}

bool FileEventLog::GetNumberOfRecords(uint32_t* count) {
  if (fd_ < 0) {
    SetLastError(EBADF);
    return false;
  }
  // Scans again so that records appended since are counted. This also moves the read position to
  // the end of the file. The count is the span of numbers: oldest 10 and newest 14 give 5 even if
  // 12 is missing.
  if (!Scan()) return false;
  *count = haveRecords_ ? newest_ - oldest_ + 1 : 0;
  return true;
}

bool FileEventLog::GetOldestRecord(uint32_t* number) {
  if (fd_ < 0) {
    SetLastError(EBADF);
    return false;
  }
  // Answers from the last Scan without reading the file. After records were added to an empty log,
  // GetNumberOfRecords has to be called first.
  if (!haveRecords_) {
    SetLastError(ENOENT);
    return false;
  }
  *number = oldest_;
  return true;
}

EventLogRead FileEventLog::ReadForward(uint32_t from, uint8_t* buffer, size_t size,
                                       size_t* bytesRead, size_t* needed) {
  *bytesRead = 0;
  if (fd_ < 0) {
    SetLastError(EBADF);
    return EventLogRead::kFailed;
  }
  if (Changed()) return EventLogRead::kChanged;
  // Go on from where the last read stopped when that is not past `from`; else from the start,
  // passing over lines that cannot be read.
  bool continuing = havePos_ && from >= posNumber_;
  uint64_t offset = continuing ? pos_ : dataStart_;
  uint32_t maxPacked = 0;
  size_t filled = 0;
  EventLogRead result = EventLogRead::kNoRecord;
  for (;;) {
    std::string_view text;
    uint64_t after;
    Line l = ReadLine(offset, &text, &after);
    // Leaves the position as it was and *bytesRead at 0, so records already packed in this call
    // are read again by the next one.
    if (l == Line::kFailed) return EventLogRead::kFailed;
    if (l == Line::kIncomplete) break;
    if (l == Line::kSkip) {
      offset = after;
      continue;
    }
    uint32_t number;
    // Numbers may have gaps: a read from 50 returns 52 first if 50 and 51 are not in the file.
    if (LeadingNumber(text, &number) && number < from) {
      offset = after;
      continue;
    }
    if (l == Line::kTooLong) {
      // Reported as a record too large for any buffer; the reader passes over its number.
      if (filled == 0) {
        *needed = static_cast<size_t>(after - offset);
        result = EventLogRead::kBufferTooSmall;
      }
      break;
    }
    // Reached also by a line without a readable number, which is then corrupt.
    if (!ParseEventLogLine(text, &line_)) {
      // A read from the start passes over the bad line. A continuing read stops at it: with
      // records 41 and 42 before it, this call returns those two, and the next read starting here
      // gives kCorrupt.
      if (!continuing) {
        offset = after;
        continue;
      }
      if (filled == 0) result = EventLogRead::kCorrupt;
      break;  // reported when a read starts here
    }
    size_t need = PackedEventLogRecordSize(line_.source, line_.account, line_.strings);
    // The record that does not fit is left for the next call, since offset still points at it.
    // Only when nothing was packed does the caller learn the size it needs.
    if (filled + need > size) {
      if (filled == 0) {
        *needed = need;
        result = EventLogRead::kBufferTooSmall;
      }
      break;
    }
    filled += PackEventLogRecord(line_.number, line_.time, line_.eventId, line_.type, line_.source,
                                 line_.account, line_.strings, buffer + filled);
    // Takes the highest number rather than the last, because the position kept below requires
    // every line before it to be under posNumber_.
    if (line_.number > maxPacked) maxPacked = line_.number;
    result = EventLogRead::kOk;
    offset = after;
  }
  // The position is kept even when nothing was found, so polling again for the same number does
  // not reread the lines already passed over.
  havePos_ = true;
  pos_ = offset;
  // Having packed 41 to 43 for from 41, this gives 44. With nothing packed, the lines passed over
  // were below from, so from itself is the bound.
  posNumber_ = (filled > 0 && maxPacked + 1 > from) ? maxPacked + 1 : from;
  if (result == EventLogRead::kBufferTooSmall) posNumber_ = from;
  *bytesRead = filled;
  return result;
}

}  // namespace platform
