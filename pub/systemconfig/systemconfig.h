// The process-wide record of where the management servers are and who the agent belongs to.
// Each deliverable that compiles this unit has its own copy, filled on demand from
// config/SystemConfig.ini (section "server") and config/user.ini (key "userid").
#pragma once

#include <string>

class SystemConfig {
 public:
  // The record, created on first use with the two file paths only. No lock: the owner fills it
  // from one thread before others read it.
  static SystemConfig& Get();

  // Built from a bin dir (with trailing '/'); tests build their own records.
  explicit SystemConfig(const std::wstring& binDir);

  // Reads string key `key` of section "server" of `file` into `field` (buffer of 1024
  // characters, empty default), trims leading and trailing U+0020 and logs
  // "get [%s] failed" at error level when the result is empty.
  static void ReadServerSetting(const std::wstring& file, const wchar_t* key, std::wstring* field);

  // String fields: read from their file only while empty, so a value stored before the first
  // read (a discovered server address) wins and a value once read stays.
  const std::wstring& authaddr() { return Field(configPath_, L"authaddr", &authaddr_); }
  const std::wstring& cmdaddr() { return Field(configPath_, L"cmdaddr", &cmdaddr_); }
  const std::wstring& commaddr() { return Field(configPath_, L"commaddr", &commaddr_); }
  const std::wstring& policyaddr() { return Field(configPath_, L"policyaddr", &policyaddr_); }
  const std::wstring& policypwd() { return Field(configPath_, L"policypwd", &policypwd_); }
  const std::wstring& userid() { return Field(userPath_, L"userid", &userid_); }
  const std::wstring& httppolicyserver() {
    return Field(configPath_, L"httppolicyserver", &httppolicyserver_);
  }
  const std::wstring& httppolicyuri() {
    return Field(configPath_, L"httppolicyuri", &httppolicyuri_);
  }
  // "version" of section "corvane" of <bin dir>version.ini, read on first use.
  const std::wstring& version();

  void set_authaddr(const std::wstring& v) { authaddr_ = v; }
  void set_cmdaddr(const std::wstring& v) { cmdaddr_ = v; }
  void set_commaddr(const std::wstring& v) { commaddr_ = v; }
  void set_httppolicyserver(const std::wstring& v) { httppolicyserver_ = v; }

  // Integer keys are read from the file on every use; missing or non-numeric give the default.
  int zelmode() const { return Int(L"zelmode", 1); }
  int commport() const { return Int(L"commport", 887); }
  int cmdport() const { return Int(L"cmdport", 889); }
  int policyport() const { return Int(L"policyport", 887); }
  int authport() const { return Int(L"authport", 888); }
  int httppolicyport() const { return Int(L"httppolicyport", 80); }

  const std::wstring& configPath() const { return configPath_; }
  const std::wstring& userPath() const { return userPath_; }

 private:
  const std::wstring& Field(const std::wstring& file, const wchar_t* key, std::wstring* field) {
    if (field->empty()) ReadServerSetting(file, key, field);
    return *field;
  }
  int Int(const wchar_t* key, int defaultValue) const;

  const std::wstring binDir_;
  const std::wstring configPath_;
  const std::wstring userPath_;
  std::wstring authaddr_, cmdaddr_, commaddr_, policyaddr_, policypwd_, userid_;
  std::wstring httppolicyserver_, httppolicyuri_, version_;
};
