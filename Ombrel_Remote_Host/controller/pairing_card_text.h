#pragma once

// The owner's pairing card in words, shared by the desktop window and the terminal so the two
// front ends never drift apart.

#include <string>
#include <string_view>

#include "Ombrel_Remote_Host/controller/support_countdown.h"

namespace ombrel::PairingCardText {

inline constexpr std::string_view compareCode = "確認裝置上顯示的數字和這裡相同";
inline constexpr std::string_view mismatchWarning = "數字不同就按拒絕，可能有人試圖冒充。";
inline constexpr std::string_view ownDevice = "這是我自己的裝置（之後可以直接連線）";
inline constexpr std::string_view twoHourCaption =
    "允許後只給 2 小時，時間到自動斷線並鎖定這台電腦。";
inline constexpr std::string_view ownDeviceCaption = "允許後這台裝置之後可以直接連線。";
inline constexpr std::string_view scamWarning =
    "銀行、政府機關、客服人員都不會在電話裡要求你按「允許」。如果是陌生人要你允許，請按「拒絕」。";
inline constexpr std::string_view arming = "請先核對數字…";

// The line of a time-limited assistance request.
inline std::string grantLine(double grantSeconds) {
  return "限時遠端協助：允許後對方有 " + SupportCountdown::duration(grantSeconds) +
         " 可以操作，時間到自動斷線並收回權限。你可以隨時延長或立即結束。";
}

}  // namespace ombrel::PairingCardText
