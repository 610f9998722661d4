/*
 * Makes the admin token, picks its default file and moves it between memory and disk. At start-up
 * the path comes from DefaultTokenFile, which also prepares the folder, and must succeed before
 * WriteTokenFile can use that path. Functions report failure by returning false and fill their
 * result only on success.
 */
#include "tools/refserver/admin_token.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/include/platform/codec.h"
#include "base/include/platform/file_io.h"

namespace refserver {

bool RandomHex(size_t bytes, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return false;
  }
  out->clear();
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    // High half first: byte 0x3f gives '3', then 'f'.
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 15]);
  }
  return true;
}

bool MakeAdminToken(std::string* token) { return RandomHex(32, token); }

bool DefaultTokenFile(uint16_t adminPort, std::string* path, std::string* error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative XDG_RUNTIME_DIR is ignored like a missing one, so the path does not depend on the
  // working directory.
  std::string dir = runtime != nullptr && runtime[0] == '/'
                        ? std::string(runtime) + "/refserver"
                        : "/tmp/refserver-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  // An existing folder got past mkdir unchecked. lstat does not follow a symbolic link, so a link
  // fails S_ISDIR; mode 0750 fails too, as 0750 & 077 is 050.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    *error = dir + " is not a private folder of this user; pass --token-file";
    return false;
  }
  *path = dir + "/admin-" + std::to_string(adminPort) + ".token";
  return true;
}

bool WriteTokenFile(const std::string& path, const std::string& token, std::string* error) {
  if (!platform::WriteFileAtomically(platform::Utf8ToWide(path), token + "\n", 0600)) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  std::string text;
  if (!platform::ReadWholeFile(platform::Utf8ToWide(path), &text, 4096)) {
    *error = "cannot read the admin token file " + path;
    return false;
  }
  // Without a line end find_first_of gives npos and substr keeps the whole text. "abc \r\nx" ends
  // up as "abc".
  text = text.substr(0, text.find_first_of("\r\n"));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.empty()) {
    *error = "the admin token file " + path + " is empty";
    return false;
  }
  *token = text;
  return true;
}

}  // namespace refserver
