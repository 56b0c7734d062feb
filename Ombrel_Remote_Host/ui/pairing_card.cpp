#include "Ombrel_Remote_Host/ui/pairing_card.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <utility>

#include "Ombrel_Remote_Host/controller/support_countdown.h"
#include "Ombrel_Remote_Host/ui/ui_text.h"

namespace ombrel {
namespace {

QLabel* wrapped(const QString& content, QWidget* parent) {
  auto* label = new QLabel(content, parent);
  label->setWordWrap(true);
  return label;
}

// A caption with a standard icon in front of it.
QWidget* captioned(QStyle::StandardPixmap icon, QLabel* label, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* image = new QLabel(row);
  const int size = row->style()->pixelMetric(QStyle::PM_SmallIconSize);
  image->setPixmap(row->style()->standardIcon(icon).pixmap(size, size));
  image->setAlignment(Qt::AlignTop);
  layout->addWidget(image);
  label->setParent(row);
  layout->addWidget(label, 1);
  return row;
}

}  // namespace

PairingCard::PairingCard(Request request, const Clock& clock, QWidget* parent)
    : QFrame(parent), request_(std::move(request)), clock_(clock), shownAt_(clock.now()) {
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(this);

  auto* name = new QLabel(uiText(request_.deviceName), this);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  name->setTextFormat(Qt::PlainText);
  layout->addWidget(name);

  layout->addWidget(wrapped(uiText("確認裝置上顯示的數字和這裡相同"), this));
  auto* code = new QLabel(uiText(request_.code), this);
  QFont large = code->font();
  large.setPointSizeF(large.pointSizeF() * 2);
  large.setBold(true);
  large.setStyleHint(QFont::Monospace);
  code->setFont(large);
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(code);
  layout->addWidget(wrapped(uiText("數字不同就按拒絕，可能有人試圖冒充。"), this));

  if (request_.grantSeconds) {
    caption_ = wrapped(
        uiText("限時遠端協助：允許後對方有 " + SupportCountdown::duration(*request_.grantSeconds) +
               " 可以操作，時間到自動斷線並收回權限。你可以隨時延長或立即結束。"),
        this);
    layout->addWidget(captioned(QStyle::SP_BrowserReload, caption_, this));
  } else {
    ownDevice_ = new QCheckBox(uiText("這是我自己的裝置（之後可以直接連線）"), this);
    layout->addWidget(ownDevice_);
    caption_ = wrapped({}, this);
    layout->addWidget(caption_);
    connect(ownDevice_, &QCheckBox::toggled, this, [this] { updateCaption(); });
    updateCaption();
  }

  auto* warning = wrapped(uiText("銀行、政府機關、客服人員都不會在電話裡要求你按「允許」。"
                                 "如果是陌生人要你允許，請按「拒絕」。"),
                          this);
  warning->setStyleSheet(QStringLiteral("color: #d9730d;"));
  layout->addWidget(captioned(QStyle::SP_MessageBoxWarning, warning, this));

  arming_ = new QLabel(uiText("請先核對數字…"), this);
  layout->addWidget(arming_);

  auto* buttons = new QHBoxLayout();
  deny_ = new QPushButton(uiText("拒絕"), this);
  allow_ = new QPushButton(uiText("允許"), this);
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

bool PairingCard::ownDevice() const { return ownDevice_ && ownDevice_->isChecked(); }

void PairingCard::updateArming() {
  if (armed_ || clock_.now() - shownAt_ < armingDelay) return;
  armed_ = true;
  arming_->hide();
  allow_->setEnabled(true);
}

void PairingCard::updateCaption() {
  caption_->setText(ownDevice() ? uiText("允許後這台裝置之後可以直接連線。")
                                : uiText("允許後只給 2 小時，時間到自動斷線並鎖定這台電腦。"));
}

}  // namespace ombrel
