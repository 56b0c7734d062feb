#pragma once

// The product's texts are UTF-8 in std::string / string_view; Qt wants QString.

#include <QString>

#include <string_view>

namespace ombrel {

inline QString uiText(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace ombrel
