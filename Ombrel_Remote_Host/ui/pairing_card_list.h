#pragma once

// The pairing cards: one per pairing that waits for the owner, in the controller's order, keyed
// by session id so that a card keeps its arming time and its own-device tick while the list
// changes around it. Allow (once armed, and when the click guard lets it) answers approved with
// the card's own-device tick; Deny always answers denied. A card goes when its pairing no longer
// waits (answered, timed out, session ended).
//
// Threading: the UI thread, which drives the controller's main queue.

#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"

class QTimer;
class QVBoxLayout;

namespace ombrel {

class ClickGuard;
class ControllerLink;
class HostController;
class PairingCard;

class PairingCardList : public QWidget {
  Q_OBJECT

 public:
  // Cards arm on the system clock.
  PairingCardList(HostController& controller, ClickGuard& guard, QWidget* parent = nullptr);
  // Cards arm on `armingClock`, which must outlive the list (tests pass a ManualClock and call
  // updateArming() after moving it).
  PairingCardList(HostController& controller, ClickGuard& guard, const Clock& armingClock,
                  QWidget* parent = nullptr);
  ~PairingCardList() override;

  // The cards shown, top to bottom.
  std::vector<PairingCard*> cards() const;
  PairingCard* card(const std::string& sessionID) const;
  // Rebuilds the cards from the controller's pending pairings (also on every change of them).
  void sync();
  // Enables Allow on the cards whose arming delay has passed.
  void updateArming();

 private:
  void rebuild();
  void allow(const std::string& sessionID);
  void deny(const std::string& sessionID);
  void answer(const std::string& sessionID, bool approved, bool ownDevice);

  const std::unique_ptr<ControllerLink> link_;
  ClickGuard& guard_;
  const Clock& clock_;
  QVBoxLayout* layout_ = nullptr;
  QTimer* arming_ = nullptr;
  std::map<std::string, PairingCard*> cards_;
};

}  // namespace ombrel
