// A staged installation the host's integrity check accepts: the host program built with the
// test maker key (tests/support/keys/test_maker_public.pem) and a config/int.dat sealed with
// the test maker private key. Tests that run the staged host past its integrity check call
// this before they hand the folder to another account.
#pragma once

#include <string>

#include "tests/support/temp_install.h"

namespace testing_support {

// Replaces <install>/Corvane with the host built with the test maker key.
bool UseTestKeyHost(const TempInstall& install, std::string* error);

// UseTestKeyHost, then writes config/int.dat for "Corvane" and every "*.so" of the folder with
// the staged intdat program and the test maker private key.
bool SealWithTestMakerKey(const TempInstall& install, std::string* error);

}  // namespace testing_support
