// Downloading a file with an optional MD5 check, through the HTTP client (TLS for https) or
// through the curl tool of the installation. Both block the calling thread and log each
// failure once. A file written before a failure (a wrong checksum) stays in place.
#pragma once

#include <cstdint>

namespace file {

// url: http or https; dest: the file to write (its folder is created). An md5 of exactly 32
// characters must equal the file's digest without regard to case; any other md5 is ignored.
bool HttpDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5);

// Runs "<bin dir>curl" with an argument vector (never through a shell), writing dest, which is
// deleted first. Backslashes in the URL become slashes. limitSeconds 0: no time limit. An HTTP
// error status fails the download. md5 as above.
bool CurlDownloadFile(const wchar_t* url, const wchar_t* dest, const wchar_t* md5,
                      uint32_t limitSeconds);

}  // namespace file
