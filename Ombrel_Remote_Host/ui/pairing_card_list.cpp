/*
 * Keeps exactly one PairingCard per distinct pending pairing, in the controller's order, and
 * rebuilds whenever the controller reports a change to `pendingPairings`. A card survives a
 * rebuild while its session still waits, so its arming time and own-device tick persist; cards for
 * pairings that no longer wait are removed. A 100 ms timer re-checks arming only while some card
 * is unarmed. An Allow click must pass arming and the click guard. Any answer disables both
 * buttons, and the answer is sent on the main queue only if the pairing is still pending there.
 */
#include "Ombrel_Remote_Host/ui/pairing_card_list.h"

#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "Ombrel_Remote_Host/controller/host_controller.h"
#include "Ombrel_Remote_Host/ui/click_guard.h"
#include "Ombrel_Remote_Host/ui/controller_link.h"
#include "Ombrel_Remote_Host/ui/pairing_card.h"

namespace ombrel {
namespace {

// Often enough that Allow comes alive when the 3 seconds are up, not a noticeable moment later.
constexpr int kArmingCheckMs = 100;

}  // namespace

// Arming uses the controller's clock; the other constructor lets a different clock drive it.
PairingCardList::PairingCardList(HostController& controller, ClickGuard& guard, QWidget* parent)
    : PairingCardList(controller, guard, controller.clock(), parent) {}

PairingCardList::PairingCardList(HostController& controller, ClickGuard& guard,
                                 const Clock& armingClock, QWidget* parent)
    : QWidget(parent),
      link_(std::make_unique<ControllerLink>(controller, this)),
      guard_(guard),
      clock_(armingClock) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  arming_ = new QTimer(this);
  arming_->setInterval(kArmingCheckMs);
  connect(arming_, &QTimer::timeout, this, &PairingCardList::updateArming);
  link_->observe([this](HostField field) {
    if (field == HostField::pendingPairings) rebuild();
  });
  // The first rebuild shows pairings that were already waiting before any change is observed.
  sync();
}

PairingCardList::~PairingCardList() = default;

// Reads the layout, so the result is in display order, unlike `cards_`, which is keyed by session
// ID.
std::vector<PairingCard*> PairingCardList::cards() const {
  std::vector<PairingCard*> shown;
  for (int i = 0; i < layout_->count(); ++i) {
    if (auto* card = qobject_cast<PairingCard*>(layout_->itemAt(i)->widget())) {
      shown.push_back(card);
    }
  }
  return shown;
}

PairingCard* PairingCardList::card(const std::string& sessionID) const {
  auto found = cards_.find(sessionID);
  return found == cards_.end() ? nullptr : found->second;
}

void PairingCardList::sync() {
  link_->run([this] { rebuild(); });
}

// Main queue.
void PairingCardList::rebuild() {
  const auto& pending = link_->controller().pendingPairings();
  // Surviving cards move from `cards_` into `kept`, so what remains in `cards_` afterwards is
  // exactly what must go.
  std::map<std::string, PairingCard*> kept;
  for (const PendingPairing& pairing : pending) {
    const std::string& id = pairing.session->id();
    // A session ID listed twice gets a single card.
    if (kept.count(id)) continue;
    if (auto found = cards_.find(id); found != cards_.end()) {
      kept.emplace(id, found->second);
      cards_.erase(found);
      continue;
    }
    auto* card = new PairingCard({.sessionID = id,
                                  .deviceName = pairing.session->clientName(),
                                  .code = pairing.code,
                                  .grantSeconds = pairing.session->grantSeconds()},
                                 clock_, this);
    // The lambda captures the ID, not the card. `allow` and `deny` look the card up again, so a
    // click from a card already dropped does nothing.
    connect(card, &PairingCard::allowClicked, this, [this, id] { allow(id); });
    connect(card, &PairingCard::denyClicked, this, [this, id] { deny(id); });
    kept.emplace(id, card);
  }
  // What is left no longer waits; its state goes with it.
  for (auto& [id, card] : cards_) {
    layout_->removeWidget(card);
    // Deferred deletion, because this can run while a slot of that card is still on the stack.
    card->deleteLater();
  }
  cards_ = std::move(kept);
  // The controller's order, top to bottom.
  int index = 0;
  for (const PendingPairing& pairing : pending) {
    PairingCard* card = cards_.at(pairing.session->id());
    // Example: pending [A, B] with layout [B, A]. A is at 1, not 0, so it moves to 0; B is then at
    // 1 and is skipped.
    if (layout_->indexOf(card) == index) {
      ++index;
      continue;
    }
    layout_->removeWidget(card);
    layout_->insertWidget(index++, card);
    // Newly created cards are children added after the list may already be visible, so they must
    // be shown explicitly.
    card->show();
  }
  updateArming();
}

void PairingCardList::updateArming() {
  bool waiting = false;
  for (auto& [id, card] : cards_) {
    card->updateArming();
    waiting = waiting || !card->armed();
  }
  // Restarting an active timer would delay its next tick, so the timer starts only when idle.
  if (waiting && !arming_->isActive()) arming_->start();
  if (!waiting) arming_->stop();
}

void PairingCardList::allow(const std::string& sessionID) {
  PairingCard* card = this->card(sessionID);
  if (!card) return;
  // Re-checked here so that a click landing just after the delay counts even if the timer has not
  // ticked yet.
  card->updateArming();
  // If arming or the guard refuses, nothing is answered and both buttons stay enabled.
  if (!card->armed() || !guard_.allows(card->allowButton())) return;
  answer(sessionID, true, card->ownDevice());
}

void PairingCardList::deny(const std::string& sessionID) { answer(sessionID, false, false); }

void PairingCardList::answer(const std::string& sessionID, bool approved, bool ownDevice) {
  if (PairingCard* card = this->card(sessionID)) {
    // One answer per card: the list drops it when the controller says the pairing is done.
    card->allowButton()->setEnabled(false);
    card->denyButton()->setEnabled(false);
  }
  link_->run([this, sessionID, approved, ownDevice] {
    HostController& controller = link_->controller();
    const auto& pending = controller.pendingPairings();
    // Looked up again on the main queue, because the pending list may have changed between the
    // click and this run.
    auto found = std::find_if(pending.begin(), pending.end(), [&](const PendingPairing& p) {
      return p.session->id() == sessionID;
    });
    // Answered elsewhere or timed out meanwhile: the card is on its way out.
    if (found == pending.end()) return;
    auto session = found->session;
    controller.answer(session, approved, ownDevice);
  });
}

}  // namespace ombrel
