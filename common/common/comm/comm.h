// Public contract of libcomm.so: authentication, the server channels, command dispatch, the
// module message bus, downloads from the policy store and the ciphers.
#pragma once

#include <cstdint>

#include "common/common/export.h"
#include "common/common/mem/arraydata.h"
#include "common/common/mem/mystring.h"

#if defined(CORVANE_BUILDING_COMM)
#define COMM_API CORVANE_EXPORT_SYMBOL
#else
#define COMM_API CORVANE_IMPORT_SYMBOL
#endif

// ---------------------------------------------------------------------------------------------
// Comm interface: InitComm, channels, command handlers, status
// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Ciphers
// ---------------------------------------------------------------------------------------------

// Plain bytes of a file holding the Base64 text of an RSA envelope made with the private half
// of publicKeyPem (a NUL-terminated PKCS#1 "RSA PUBLIC KEY" PEM text of a 2048-bit key).
// 1 with out replaced (its block from MyAlloc, released by the caller with MyFree or the
// record's destructor); 0 when an argument is null or anything fails, out then untouched.
COMM_API int CommDecryptBySpecifiedKey(const wchar_t* path, const char* publicKeyPem,
                                       ArrayData<uint8_t>* out);

// ---------------------------------------------------------------------------------------------
// Module message bus
// ---------------------------------------------------------------------------------------------

// Identifier of a module message data record; 0 stands for no record.
typedef uint64_t ModMsgData;
// A handler: called with the message identifier, its registration context and the request and
// response records (either may be 0). The bus ignores the result.
typedef uint32_t (*ModMsgHandlerCallback)(uint64_t msgId, void* context, ModMsgData request,
                                          ModMsgData response);
// Value names of a record. The array and every text come from MyAlloc; Release() (or the
// destructor) frees each text and then the array with MyFree.
typedef ArrayData<MyStringW> ModMsgNameList;

// Records. Any thread. The sender creates and deletes both records of a message.
COMM_API ModMsgData CreateModMsgData();
// 0 or an identifier with no record is ignored.
COMM_API void DeleteModMsgData(ModMsgData id);
// A new record with a copy of every value, or 0 when id has no record.
COMM_API ModMsgData CopyModMsgData(ModMsgData id);
// 1 and the value names in ascending order (the list's previous content is freed first); 0 when
// names is null or id has no record.
COMM_API int GetModMsgDataNames(ModMsgData id, ModMsgNameList* names);
// Setters: 1 when set; 0 when id is 0 or has no record, or name (or text, bytes for a non-empty
// list) is null. A byte list of length 0 only sets the kind and keeps earlier bytes.
COMM_API int SetModMsgStrData(ModMsgData id, const wchar_t* name, const wchar_t* text);
COMM_API int SetModMsgDwordData(ModMsgData id, const wchar_t* name, uint32_t value);
COMM_API int SetModMsgUint64Data(ModMsgData id, const wchar_t* name, uint64_t value);
COMM_API int SetModMsgByteListData(ModMsgData id, const wchar_t* name, const uint8_t* bytes,
                                   uint32_t length);
// Getters: 1 and the value; 0 when id is 0, name or the out pointer is null, or the record or
// the name does not exist. Text getters read any kind (a byte list reads as empty text); the
// number getters read the text as an unsigned decimal (the dword one keeps the low 32 bits) and
// give 0 for a text that is no number; the byte-list getter gives 0 for any other kind.
// Out strings and arrays are filled with MyAlloc blocks the caller frees with MyFree.
COMM_API int GetModMsgStrData(ModMsgData id, const wchar_t* name, MyStringW* text);
COMM_API int GetModMsgDwordData(ModMsgData id, const wchar_t* name, uint32_t* value);
COMM_API int GetModMsgUint64Data(ModMsgData id, const wchar_t* name, uint64_t* value);
COMM_API int GetModMsgByteListData(ModMsgData id, const wchar_t* name, ArrayData<uint8_t>* bytes);

// Handlers and sends. "name" is the caller's module name or null; then the module is the
// folder holding the caller's source file "path" (pass __FILE__). Module names are compared in
// lower case. The sender name and path of the sends only appear in log lines.
// 1 when registered (replacing an earlier handler of the module for msgId), else 0.
COMM_API int RegisterModMsgHandlerCallback(uint64_t msgId, ModMsgHandlerCallback callback,
                                           void* context, const wchar_t* name, const char* path);
COMM_API void UnregisterModMsgHandlerCallback(uint64_t msgId, const wchar_t* name,
                                              const char* path);
// Runs the target's handler on the calling thread: 1 when a handler was called, else 0.
COMM_API int SyncSendModMsg(const wchar_t* target, uint64_t msgId, ModMsgData request,
                            ModMsgData response, const wchar_t* sender, const char* path);
// Runs every module's handler for msgId on the calling thread, in module-name order.
COMM_API void SyncSendModMsgToAll(uint64_t msgId, ModMsgData request, ModMsgData response,
                                  const wchar_t* sender, const char* path);
// Queue the send of a copy of request (no response record) to a pool thread; the caller may
// delete its request at once. 1 when queued; 0 when request has no record or queueing failed.
COMM_API int AsynSendModMsg(const wchar_t* target, uint64_t msgId, ModMsgData request,
                            const wchar_t* sender, const char* path);
COMM_API int AsynSendModMsgToAll(uint64_t msgId, ModMsgData request, const wchar_t* sender,
                                 const char* path);

// ---------------------------------------------------------------------------------------------
// Policy-store (Redis) download
// ---------------------------------------------------------------------------------------------

// Fetches the value of key from the policy store set by InitComm and replaces the file at path
// with it. expectedMd5 (hexadecimal, any case) is checked when not null. 1 when the file now
// holds the value; 0 on any failure (logged), with the file left as it was. Any thread; each
// call uses its own connection. Values are limited to 1,048,576 bytes; a key holding a blank,
// a quote or a control character is refused before connecting.
COMM_API int CommDownloadFromRedis(const wchar_t* key, const wchar_t* path,
                                   const wchar_t* expectedMd5);
