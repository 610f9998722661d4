// The "file" event log backend: the security log is a text file that tests, the demo and a
// person append records to (platform.ini setting "eventlog_file", default
// <bin dir>eventlog/security.log; scripts/eventlog-append.sh writes it).
//
// Format (UTF-8, one item per line, LF or CR LF):
//   #corvane-eventlog generation=<g> next=<n>    first line (optional): <g> counts clearings,
//                                                 <n> is the number the next record gets when
//                                                 the log holds none
//   #...                                          any other line starting with '#': a comment
//   <number>\t<time>\t<type>\t<source>\t<event id>\t<account>[\t<string>]...
// number: record number (decimal, ascending); time: seconds since 1970-01-01 UTC; type: one of
// "error", "warning", "information", "audit_success", "audit_failure" or its decimal code;
// event id: decimal or 0x hexadecimal, 32 bits; account: "domain\name", a textual SID
// ("S-1-5-21-..."), or empty for none. Every tab after the account starts one insertion string
// (so "...account" has none and "...account\t" one empty string). In the text fields a
// backslash escapes: "\\" backslash, "\t" tab, "\n" line feed, "\r" carriage return; a backslash
// before any other character stands for itself ("DOMAIN\user" may be written as it is). A line
// whose number, time, type or event id does not read is corrupt.
//
// A line without its line feed is not there yet (an appender is writing it), the header line
// too. Clearing the log rewrites the file with the generation counter raised (or truncates
// it, or replaces it): a reader sees kChanged and reopens. A line that cannot be read is
// reported once as kCorrupt when a read reaches it; a read after reopening passes over it. A
// line longer than kMaxLineBytes is never held in memory: it is reported as a record too
// large (kBufferTooSmall) and passed over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/include/platform/eventlog/eventlog.h"

namespace platform {

// One record line of the file.
struct EventLogLine {
  uint32_t number = 0;
  uint32_t time = 0;
  uint16_t type = kEventLogInformation;
  std::string source;
  uint32_t eventId = 0;
  std::string account;
  std::vector<std::string> strings;
};

// Parses one line without its line feed (a trailing CR is ignored). False for comments, blank
// lines and lines that are not well-formed records.
bool ParseEventLogLine(std::string_view line, EventLogLine* out);
// The line (without line feed) that ParseEventLogLine reads back as record.
std::string FormatEventLogLine(const EventLogLine& record);
// The first line of a log of that generation.
std::string FormatEventLogHeader(uint64_t generation, uint32_t next);
// Reads "generation=" of a header line; 0 when the line is no header.
uint64_t ParseEventLogGeneration(std::string_view firstLine);

class FileEventLog final : public EventLog {
 public:
  static constexpr size_t kMaxLineBytes = 64 * 1024;

  explicit FileEventLog(std::wstring path) : path_(std::move(path)) {}
  ~FileEventLog() override;
  FileEventLog(const FileEventLog&) = delete;
  FileEventLog& operator=(const FileEventLog&) = delete;

  // The configured path of the security log.
  static std::wstring ConfiguredPath();

  // A missing file is created (with its folder and a header line), so a fresh installation
  // has an empty log.
  bool Open(std::wstring_view logName) override;
  void Close() override;
  bool GetNumberOfRecords(uint32_t* count) override;
  bool GetOldestRecord(uint32_t* number) override;
  EventLogRead ReadForward(uint32_t from, uint8_t* buffer, size_t size, size_t* bytesRead,
                           size_t* needed) override;

 private:
  enum class Line { kRecord, kSkip, kIncomplete, kTooLong, kFailed };
  // The first line of the file as it is now.
  struct Header {
    std::string line;       // without its line feed
    bool complete = false;  // its line feed is written
    bool isHeader = false;  // complete and a "#corvane-eventlog" line
    uint64_t after = 0;     // offset after it
  };
  static constexpr size_t kLongLineHead = 32;

  // The line starting at offset: its text (without line feed) and the offset after it. A line
  // too long gives kTooLong with its first bytes as text.
  Line ReadLine(uint64_t offset, std::string_view* text, uint64_t* after);
  Line SkipLongLine(uint64_t offset, std::string_view* text, uint64_t* after);
  bool ReadHeader(Header* header);
  // Takes generation and data start from a header (none: generation 0 from offset 0).
  void AdoptHeader(const Header& header);
  bool Changed();
  bool Scan();

  const std::wstring path_;
  std::string narrowPath_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t generation_ = 0;
  uint64_t dataStart_ = 0;  // offset of the first line after the header
  bool headerPending_ = false;  // the first line was still being written at Open
  // Every line before pos_ holds a record number below posNumber_ (or none).
  bool havePos_ = false;
  uint64_t pos_ = 0;
  uint32_t posNumber_ = 0;
  // Results of the last Scan.
  bool haveRecords_ = false;
  uint32_t oldest_ = 0;
  uint32_t newest_ = 0;
  // Read-ahead: chunk_ holds the file's bytes from chunkStart_.
  std::string chunk_;
  uint64_t chunkStart_ = 0;
  EventLogLine line_;  // reused for every parsed line
  std::string longHead_;  // the first bytes of the last line too long
};

}  // namespace platform
