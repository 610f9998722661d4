/*
 * Builds a thread's short system name from the longer one: a table of exact matches is tried
 * first, then the letters and digits are gathered into lower-case words, joined without separators
 * and with the filler words left out.
 */
#include "base/include/thread/thread_names.h"

#include "base/include/platform/thread_name.h"

namespace thread {
namespace {

struct Known {
  const wchar_t* name;
  const char* threadName;
};
// Names the general rule would make long or unclear.
constexpr Known kKnown[] = {
    {L"DisposableThread Manager", "disposable"},
    {L"conn check", "conncheck"},
};

bool IsFiller(const std::string& word) {
  return word == "check" || word == "task" || word == "thread";
}

}  // namespace

std::string ThreadNameFor(std::wstring_view name) {
  for (const Known& known : kKnown) {
    if (name == known.name) return known.threadName;
  }
  std::string out;
  std::string word;
  auto endWord = [&] {
    if (!IsFiller(word)) out += word;
    word.clear();
  };
  for (wchar_t c : name) {
    if (c >= L'A' && c <= L'Z') {
      word.push_back(static_cast<char>(c - L'A' + 'a'));
    } else if ((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9')) {
      word.push_back(static_cast<char>(c));
    } else {
      // Any other character ends the word, non-ASCII letters included; two in a row end an empty
      // word, which adds nothing.
      endWord();
    }
  }
  // The last word has no separator after it to end it.
  endWord();
  if (out.size() > platform::kMaxThreadNameBytes) out.resize(platform::kMaxThreadNameBytes);
  return out.empty() ? "worker" : out;
}

}  // namespace thread
