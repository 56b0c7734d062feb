#pragma once

#include <string_view>

namespace ombrel {

// A line the owner typed, without the blanks around it (a terminal may leave a CR behind).
inline std::string_view trimmedLine(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace ombrel
