#pragma once

// One pairing that waits for the owner: the requesting device's name, the confirmation code to
// compare, the warnings, and either the own-device checkbox with the caption that follows it (an
// ordinary request) or the line of a time-limited assistance request. Allow stays disabled and
// the card says "請先核對數字…" until the card has been shown for `armingDelay` seconds, so a
// click aimed before the owner could compare the codes cannot approve it.
//
// The card only reports the owner's clicks; PairingCardList applies the click guard and answers.
//
// Threading: the UI thread only.

#include <QFrame>

#include <optional>
#include <string>

#include "base/clock.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace ombrel {

class PairingCard : public QFrame {
  Q_OBJECT

 public:
  static constexpr double armingDelay = 3.0;

  struct Request {
    std::string sessionID;
    std::string deviceName;
    std::string code;
    std::optional<double> grantSeconds;  // set for a time-limited assistance request
  };

  // Arming counts from now on `clock`, which must outlive the card.
  PairingCard(Request request, const Clock& clock, QWidget* parent = nullptr);

  const Request& request() const { return request_; }
  // The own-device box is ticked (never for an assistance request).
  bool ownDevice() const;
  bool armed() const { return armed_; }
  // Arms the card once its delay has passed on the clock; the list calls it on its timer.
  void updateArming();

  QPushButton* allowButton() const { return allow_; }
  QPushButton* denyButton() const { return deny_; }
  QCheckBox* ownDeviceBox() const { return ownDevice_; }
  // The caption under the own-device box, or the assistance line.
  QLabel* captionLabel() const { return caption_; }
  QLabel* armingLabel() const { return arming_; }

 signals:
  void allowClicked();
  void denyClicked();

 private:
  void updateCaption();

  const Request request_;
  const Clock& clock_;
  const double shownAt_;
  bool armed_ = false;
  QCheckBox* ownDevice_ = nullptr;
  QLabel* caption_ = nullptr;
  QLabel* arming_ = nullptr;
  QPushButton* allow_ = nullptr;
  QPushButton* deny_ = nullptr;
};

}  // namespace ombrel
