// The policy document: which modules run, each with the XML of its own `policy` element.
#pragma once

#include <map>
#include <string>

// Parses the decrypted policy text into module name -> policy element XML. A `policy` without
// "modname", with "enable" reading false, or with an "envreq" naming another platform is
// skipped; the first of two elements for one module wins. False (logged) when the text is no
// XML document or has no `policygroup`; true also when every element was skipped.
bool ParsePolicy(const std::wstring& text, std::map<std::wstring, std::wstring>* policies);
