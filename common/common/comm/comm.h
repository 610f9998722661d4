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

// A command handler: called on the command channel's thread with the command's message id, its
// body (the NUL-terminated text after the id line), an empty result and the registration
// context. A handler with an answer fills result with a JSON text in a MyAlloc block, which
// comm frees. Returning 0 stops the calls of further handlers of this command.
typedef uint32_t (*CmdMsgHandler)(uint32_t msgId, const char* body, ArrayData<uint8_t>* result,
                                  void* context);
// Connection events: code 0 each time the reporting channel connects. Called on that channel's
// thread.
typedef void (*ConnectionEventNotify)(uint32_t event, void* context);

// Words of GetCommErrorStatus.
enum CommErrorWord : int {
  kCommAuthFailures = 0,      // consecutive failed authentications
  kCommReportLost = 1,        // reporting connections lost since the start
  kCommCommandLost = 2,       // command connections lost since the start
  kCommReportConnected = 3,   // 1 while the reporting channel is connected
  kCommCommandConnected = 4,  // 1 while the command channel is connected
  kCommErrorWords = 5
};

// Stores the policy-store settings, loads <bin dir>config/user.key (the tenant's PKCS#1 public
// key), the agent id from config/comm.ini and the servers. 1 on success; 0 (logged) when the key
// cannot be read or loaded. A user id that is no number is logged and sent as 0. Call once,
// from the host's start-up thread, before CommStartWorking.
COMM_API int InitComm(const wchar_t* userId, const wchar_t* authHost, uint32_t authPort,
                      const wchar_t* policyHost, uint32_t policyPort, const wchar_t* policyPassword,
                      const wchar_t* cmdHost, uint32_t cmdPort, const wchar_t* commHost,
                      uint32_t commPort);
// Starts the "conn check" task, which authenticates (1 s after the start, then every 5 s until
// it succeeds) and keeps both channels running. 1 when started; 0 ("start connect failed.")
// otherwise, also before a successful InitComm.
COMM_API int CommStartWorking();
// Stops the check and both channels, waiting for their threads; every pause and blocked receive
// ends at once. Counters and the authentication are cleared; queued and status messages stay
// for the next start. Returns 1. Not meant for command handlers (they run on the command
// channel's own thread, which then only ends after the handler returned).
COMM_API int CommStopWorking();
// The same as CommStopWorking.
COMM_API void DeinitComm();
// The agent id: the one read by InitComm or assigned by the last authentication; empty when
// there is none. Owned by comm; stays valid for the life of the process. Any thread.
COMM_API const wchar_t* CommGetAgentID();
// Requests with the cloud identifiers from the metadata service. Before InitComm.
COMM_API void SetZELMode();
// Plain bytes of a policy file sealed with the tenant's private key, opened with the key
// InitComm loaded. As CommDecryptBySpecifiedKey otherwise.
COMM_API int CommDecryptByUserKey(const wchar_t* path, ArrayData<uint8_t>* out);
// Queues a reporting message (urgent: ahead of the others). The bytes are copied. At most 500
// messages wait; a further one is dropped. Always 1. Any thread.
COMM_API int CommSendMessage(uint32_t msgId, const void* data, uint32_t length, int urgent);
// Keeps text (NUL-terminated) as the latest status message under name; it is sent once, with
// the last text set, at the reporting channel's next wake. Ignored when name or text is null.
COMM_API void CommSetStatusMessage(const wchar_t* name, uint32_t msgId, const char* text);
// Adds a handler for a command id (or replaces its context); ignored for id 0 or no handler.
COMM_API void RegisterCmdMsgHandler(uint32_t msgId, CmdMsgHandler handler, void* context);
COMM_API void UnregisterCmdMsgHandler(uint32_t msgId, CmdMsgHandler handler);
// Copies the kCommErrorWords counters into words when it is not null; returns words.
COMM_API uint32_t* GetCommErrorStatus(uint32_t* words);
// Stores the connection event callback and its context; returns the callback.
COMM_API ConnectionEventNotify SetConnectionEventNotify(ConnectionEventNotify notify,
                                                        void* context);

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
// delete its request at once. A request of 0, or with no record, reaches the handlers as 0.
// 1 when queued; 0 when queueing failed.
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
