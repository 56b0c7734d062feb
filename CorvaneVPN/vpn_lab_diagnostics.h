#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneVPN/vpn_keychain.h"

namespace ombrel {

// A short note that the tunnel provider leaves at startup for lab builds to read back: one
// keychain item per access group, at most 127 bytes of UTF-8.
struct VPNLabDiagnostics {
  static constexpr std::string_view service = "com.tamsovern.corvane.lab.startup";
  static constexpr std::string_view account = "startup";
  static constexpr std::size_t maxNoteSize = 127;

  // Replaces the note, or adds it when there is none. Never fails visibly: an empty group, a
  // text over 127 bytes or a keychain failure leave things as they were.
  static void record(VPNKeychain& keychain, std::string_view text, std::string_view accessGroup);

  // The note, or nothing when there is none or it is unreadable (over 127 bytes, not UTF-8).
  static std::optional<std::string> read(VPNKeychain& keychain, std::string_view accessGroup);
};

}  // namespace ombrel
