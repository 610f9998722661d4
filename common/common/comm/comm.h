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

// ---------------------------------------------------------------------------------------------
// Module message bus
// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Policy-store (Redis) download
// ---------------------------------------------------------------------------------------------
