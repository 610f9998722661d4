// The admin API's bearer token: made at start-up, kept in a file only its owner can read,
// never printed. The admin client finds it at the same default path for the same port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace refserver {

// 2 * bytes lower-case hexadecimal digits from the system's random source; false without one.
bool RandomHex(size_t bytes, std::string* out);
// 64 hexadecimal digits from the system's random source; false without one.
bool MakeAdminToken(std::string* token);
// $XDG_RUNTIME_DIR/refserver/admin-<port>.token, or /tmp/refserver-<uid>/admin-<port>.token.
// The folder is created with mode 0700 when missing; false with *error when it exists but is
// not a folder of this user closed to others.
bool DefaultTokenFile(uint16_t adminPort, std::string* path, std::string* error);
// Written with mode 0600 (replacing an older file atomically).
bool WriteTokenFile(const std::string& path, const std::string& token, std::string* error);
// The first line of the file, trimmed.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);

}  // namespace refserver
