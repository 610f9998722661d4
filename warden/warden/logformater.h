// Renders the text of an event log record from the message files registered for its source.
// Where a source's message files are is a platform.ini setting
// "eventmessagefile.<log>.<source>" (the files separated by ';'). A message file is UTF-8
// text, one message per line: "<event id> <text>", where %1 .. %96 stand for the insertion
// strings and %% for a percent sign; lines starting with '#' are comments.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace warden {

class LogFormater {
 public:
  LogFormater() = default;
  LogFormater(const LogFormater&) = delete;
  LogFormater& operator=(const LogFormater&) = delete;

  // Formats the message of eventId of (logName, source) with args (%1 = args[0]). False when
  // the source has no message file or none holds the message (logged). Any thread.
  bool Format(const std::wstring& logName, const std::wstring& source, uint32_t eventId,
              const std::vector<std::wstring>& args, std::wstring* message);

  // Replaces %1..%96 and %% of text with args; a reference past args becomes empty.
  static std::wstring Expand(const std::wstring& text, const std::vector<std::wstring>& args);

 private:
  using MessageFile = std::map<uint32_t, std::wstring>;
  // REQUIRES: mu_ held. Null when the file cannot be read (logged).
  const MessageFile* LoadFile(const std::wstring& path);

  std::mutex mu_;
  std::map<std::pair<std::wstring, std::wstring>, std::vector<std::wstring>>
      messageFiles_;                                              // GUARDED_BY(mu_)
  std::map<std::wstring, std::unique_ptr<MessageFile>> modules_;  // GUARDED_BY(mu_)
};

}  // namespace warden
