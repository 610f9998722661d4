// Command lines in the Windows form the agent's callers write ("\"prog\" -o \"a b\" c"), split
// into the argument vector a process is started with. Nothing here goes through a shell: the
// characters $ ` ; | & > < have no meaning.
//
// Rules (those of the Microsoft C runtime):
//  - Arguments are separated by blanks and tabs outside double quotes.
//  - The first argument (the program) ends at the first blank or tab outside quotes; a double
//    quote there only switches quoting on or off, backslashes are plain characters.
//  - In the other arguments, 2n backslashes followed by a double quote give n backslashes and
//    the quote switches quoting; 2n+1 backslashes followed by a quote give n backslashes and a
//    literal quote; backslashes not followed by a quote are literal. Inside quotes, "" gives a
//    literal quote. A quoted empty string ("") is an empty argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace env {

// Leading blanks are skipped; the first element is the program (absent for a blank line).
std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);
// Every element follows the argument rules (used for the arguments after a program).
std::vector<std::wstring> SplitArguments(std::wstring_view arguments);

}  // namespace env
