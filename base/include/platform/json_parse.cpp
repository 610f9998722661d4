#include "base/include/platform/json_parse.h"

#include <memory>
#include <string>

namespace platform {

int JsonNestingDepth(std::string_view text, int maxDepth) {
  enum class State { kValue, kString, kEscape, kLineComment, kBlockComment };
  State state = State::kValue;
  int depth = 0;
  int deepest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case State::kValue:
        if (c == '"') {
          state = State::kString;
        } else if (c == '[' || c == '{') {
          if (++depth > deepest) deepest = depth;
          if (deepest > maxDepth) return maxDepth + 1;
        } else if (c == ']' || c == '}') {
          if (depth > 0) --depth;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
          state = State::kLineComment;
          ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
          state = State::kBlockComment;
          ++i;
        }
        break;
      case State::kString:
        if (c == '\\') {
          state = State::kEscape;
        } else if (c == '"') {
          state = State::kValue;
        }
        break;
      case State::kEscape:
        state = State::kString;
        break;
      case State::kLineComment:
        if (c == '\n' || c == '\r') state = State::kValue;
        break;
      case State::kBlockComment:
        if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
          state = State::kValue;
          ++i;
        }
        break;
    }
  }
  return deepest;
}

JsonStatus ParseJson(std::string_view text, Json::Value* out, const JsonLimits& limits) {
  *out = Json::Value();
  if (text.size() > limits.maxBytes) return JsonStatus::kTooLarge;
  if (JsonNestingDepth(text, limits.maxDepth) > limits.maxDepth) return JsonStatus::kTooDeep;
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // The reader's own guard (it counts a leaf value as a level too), should it ever count
    // differently from the scan above: past it the reader throws, which ends up as kMalformed.
    builder["stackLimit"] = limits.maxDepth + 1;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    Json::Value value;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
      return JsonStatus::kMalformed;
    }
    *out = std::move(value);
    return JsonStatus::kOk;
  } catch (...) {
    // Json::Exception for a reader failure, std::bad_alloc for a text that will not fit.
    *out = Json::Value();
    return JsonStatus::kMalformed;
  }
}

}  // namespace platform
