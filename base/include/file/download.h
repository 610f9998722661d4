// Downloading a file with an optional MD5 check, through the HTTP client (TLS for https) or
// through the curl tool of the installation. Both block the calling thread and log each
// failure once.
//
// The HTTP download streams the body to a work file beside the destination
// ("<dest>.<pid>-<n>.part") as it arrives, never holding it whole, syncs it and renames it over
// the destination only when everything checked out: a failed download leaves the destination
// as it was and removes its work file. A destination that is replaced keeps its owner, group,
// mode and ACL; a new one gets 0666 less the umask.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace file {

// The largest body a download takes when its caller names no smaller bound.
constexpr uint64_t kMaxDownloadBytes = 2ull << 30;  // 2 GiB

struct DownloadOptions {
  // A text of exactly 32 characters must equal the body's MD5 without regard to case; any
  // other text is no checksum.
  std::wstring md5;
  // A body larger than this fails before a byte is written when its length is announced, and
  // as soon as it passes the bound otherwise.
  uint64_t maxBytes = kMaxDownloadBytes;
  // After each piece written: the bytes so far and the announced length (-1 when unknown).
  std::function<void(uint64_t done, int64_t total)> onProgress;
  // Asked about once a second while the body comes; false cancels the download.
  std::function<bool()> keepGoing;
};

struct DownloadOutcome {
  uint64_t bytes = 0;      // the size of the file written
  bool cancelled = false;  // keepGoing said no
};

// url: http or https; dest: the file to write (its folder is created). True when dest holds
// the whole body (and it matched the checksum).
bool DownloadToFile(const std::wstring& url, const std::wstring& dest,
                    const DownloadOptions& options, DownloadOutcome* outcome = nullptr);

// DownloadToFile with default bounds: md5 may be null.
bool HttpDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5);

// Removes the work files that downloads to dest left behind when their process was killed.
void RemoveDownloadLeftovers(const std::wstring& dest);

// Runs "<bin dir>curl" with an argument vector (never through a shell), writing dest, which is
// deleted first. Backslashes in the URL become slashes. Only http and https URLs are taken,
// redirects included. limitSeconds 0: no time limit. An HTTP error status fails the download.
// md5 as above; a file that fails its checksum stays in place.
bool CurlDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5,
                      uint32_t limitSeconds);

}  // namespace file
