// The "uploadlog" command: packs the installation's diagnosis files and posts them as a
// multipart form to the URL the server names.
#pragma once

#include <string>

#include "base/include/platform/clock.h"

// body: JSON object with "upload_url". binDir with a trailing '/' (the tools "7z" and "curl"
// lie there); agentId names the archive. 1 when curl posted the archive (exit code 0), 0
// (logged) otherwise. Blocks for up to 60 s of packing and 300 s of upload.
int UploadLog(const char* body, const std::wstring& binDir, const std::wstring& agentId,
              const platform::Clock& clock);

// "<agent id>_YYYYMMDDhhmmss.win.zip" in local time.
std::wstring LogArchiveName(const std::wstring& agentId, const platform::LocalTime& t);
