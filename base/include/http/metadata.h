// Queries of the cloud platform's metadata service: which management server and tenant this
// machine belongs to. The service's address is the platform setting "metadata_address"
// (host or host:port, port 80 by default). It is empty unless the installation sets it; then
// every query fails as an unreachable service does, with the client's connect line.
#pragma once

#include <string>
#include <string_view>

#include "base/include/http/httprequest.h"

inline constexpr wchar_t kMetaServerAddrPath[] = L"/backend/meta-data/zel-master-addr";
inline constexpr wchar_t kMetaTenantIdPath[] = L"/backend/meta-data/tenant-id";
inline constexpr wchar_t kMetaInstanceIdPath[] = L"/backend/meta-data/instance-uuid";

inline constexpr uint32_t kMetadataDefaultPort = 80;
// An answer is an address, a tenant id or an instance id: a longer one is refused unread.
inline constexpr uint32_t kMetadataMaxBytes = 4096;

// Parses a "metadata_address" value: host, or host:port with a port of 1..65535. Blanks around
// the value are ignored. False for an empty or malformed value.
bool ParseMetadataAddress(std::wstring_view value, std::wstring* host, uint32_t* port);

// The configured address; false (with an error line for a malformed value) when unset.
bool GetMetadataAddress(std::wstring* host, uint32_t* port);

// Opens http on the metadata address with the agent name "BaseHttpRequest", answers limited to
// kMetadataMaxBytes. When no address is configured the open fails like an unreachable host
// ("connect http [%s:%u] failed.").
bool OpenMetadataClient(HttpRequest* http);

// One GET on an open client; the body as raw bytes, or as text read in the system code page.
bool RequestMetadataBytes(HttpRequest* http, const std::wstring& path, std::string* bytes);
bool RequestMetadataText(HttpRequest* http, const std::wstring& path, std::wstring* text);

// What a one-shot query came to: callers log their own line for each failure.
enum class MetadataResult { kOk, kOpenFailed, kRequestFailed };

// Opens a client, GETs path and converts the body to text.
MetadataResult QueryMetadataText(const std::wstring& path, std::wstring* text);
// The same, true only for kOk.
bool QueryMetadata(const std::wstring& path, std::wstring* text);
