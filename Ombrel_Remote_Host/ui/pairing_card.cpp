/*
 * Builds the card for one waiting pairing: the device name in bold plain text, the code at twice
 * the font's point size, the warnings, then either the assistance caption or the own-device box
 * with a caption that follows its tick, and finally Deny and Allow. Allow starts disabled and only
 * `updateArming` enables it. That happens once `armingDelay` seconds have passed on the clock
 * since construction, not since the card first appeared on screen. The buttons only re-emit their
 * clicks as signals; deciding and answering happen elsewhere.
 */
#include "Ombrel_Remote_Host/ui/pairing_card.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <utility>

#include "Ombrel_Remote_Host/controller/pairing_card_text.h"
#include "Ombrel_Remote_Host/ui/ui_text.h"

namespace ombrel {
namespace {

// Every multi-line text goes through here so that it wraps to the card's width instead of widening
// it.
QLabel* wrapped(const QString& content, QWidget* parent) {
  auto* label = new QLabel(content, parent);
  label->setWordWrap(true);
  return label;
}

// A caption with a standard icon in front of it.
QWidget* captioned(QStyle::StandardPixmap icon, QLabel* label, QWidget* parent) {
  // A margin-less row: the icon keeps the style's small-icon size, and the label takes all the
  // stretch (factor 1). With top alignment the icon stays beside the first line when the caption
  // wraps.
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* image = new QLabel(row);
  const int size = row->style()->pixelMetric(QStyle::PM_SmallIconSize);
  image->setPixmap(row->style()->standardIcon(icon).pixmap(size, size));
  image->setAlignment(Qt::AlignTop);
  layout->addWidget(image);
  // The label was created under another parent; moving it under the row makes the row own the
  // widget it lays out.
  label->setParent(row);
  layout->addWidget(label, 1);
  return row;
}

}  // namespace

// `shownAt_` is read from the clock here, so arming counts from construction.
PairingCard::PairingCard(Request request, const Clock& clock, QWidget* parent)
    : QFrame(parent), request_(std::move(request)), clock_(clock), shownAt_(clock.now()) {
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(this);

  auto* name = new QLabel(uiText(request_.deviceName), this);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  // The name comes from the requesting device; plain text keeps any markup in it from being
  // rendered.
  name->setTextFormat(Qt::PlainText);
  layout->addWidget(name);

  layout->addWidget(wrapped(uiText(PairingCardText::compareCode), this));
  auto* code = new QLabel(uiText(request_.code), this);
  QFont large = code->font();
  large.setPointSizeF(large.pointSizeF() * 2);
  large.setBold(true);
  large.setStyleHint(QFont::Monospace);
  code->setFont(large);
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(code);
  layout->addWidget(wrapped(uiText(PairingCardText::mismatchWarning), this));

  // A set `grantSeconds` marks an assistance request. No own-device box is made, so `ownDevice_`
  // stays null and `ownDevice()` returns false.
  if (request_.grantSeconds) {
    caption_ = wrapped(uiText(PairingCardText::grantLine(*request_.grantSeconds)), this);
    layout->addWidget(captioned(QStyle::SP_BrowserReload, caption_, this));
  } else {
    ownDevice_ = new QCheckBox(uiText(PairingCardText::ownDevice), this);
    layout->addWidget(ownDevice_);
    // Starts empty; `updateCaption` fills it right below and again on every toggle of the box.
    caption_ = wrapped({}, this);
    layout->addWidget(caption_);
    connect(ownDevice_, &QCheckBox::toggled, this, [this] { updateCaption(); });
    updateCaption();
  }

  auto* warning = wrapped(uiText(PairingCardText::scamWarning), this);
  warning->setStyleSheet(QStringLiteral("color: #d9730d;"));
  layout->addWidget(captioned(QStyle::SP_MessageBoxWarning, warning, this));

  arming_ = new QLabel(uiText(PairingCardText::arming), this);
  layout->addWidget(arming_);

  auto* buttons = new QHBoxLayout();
  deny_ = new QPushButton(uiText("拒絕"), this);
  allow_ = new QPushButton(uiText("允許"), this);
  // Only `updateArming` turns this on, and nothing here turns it off again.
  allow_->setEnabled(false);
  // Nothing answers by a stray Enter: both buttons need a click.
  allow_->setAutoDefault(false);
  deny_->setAutoDefault(false);
  buttons->addStretch(1);
  buttons->addWidget(deny_);
  buttons->addWidget(allow_);
  layout->addLayout(buttons);
  connect(allow_, &QPushButton::clicked, this, &PairingCard::allowClicked);
  connect(deny_, &QPushButton::clicked, this, &PairingCard::denyClicked);
}

// The null check covers assistance cards, which have no box.
bool PairingCard::ownDevice() const { return ownDevice_ && ownDevice_->isChecked(); }

void PairingCard::updateArming() {
  // Once armed, the card stays armed. Example: shown at 10.0, now 12.5 gives 2.5 < 3.0, so nothing
  // changes; at 13.0 the difference is 3.0, so the card arms.
  if (armed_ || clock_.now() - shownAt_ < armingDelay) return;
  armed_ = true;
  arming_->hide();
  allow_->setEnabled(true);
}

void PairingCard::updateCaption() {
  caption_->setText(ownDevice() ? uiText(PairingCardText::ownDeviceCaption)
                                : uiText(PairingCardText::twoHourCaption));
}

}  // namespace ombrel
