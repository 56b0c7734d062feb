/*
 * Builds the host's main window: a header with a status dot and headline, service switches, areas
 * for pairing cards and actions, a permissions card, the device identity, and a collapsible
 * settings section that lists paired devices. The controller is read on its main queue: the
 * constructor posts the first observe and renderAll there, and each later change reaches onField,
 * which redraws only the parts that field touches. Edits go the other way through write, which
 * posts the change and then re-renders everything; showValue keeps those renders from echoing back
 * as new edits. While a limited session is authorized, services and settings are disabled.
 */
#include "Ombrel_Remote_Host/ui/host_app_window.h"
#include "Ombrel_Remote_Host/ui/ui_text.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <string_view>

namespace ombrel {
namespace {

// Small grey wrapping text, used for the explanatory lines under controls.
QLabel* note(const QString& content, QWidget* parent) {
  auto* label = new QLabel(content, parent);
  label->setWordWrap(true);
  label->setStyleSheet("color: #6e6e73; font-size: 11px;");
  return label;
}

// A styled panel that carries the given objectName.
QFrame* card(const QString& name, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  frame->setFrameShape(QFrame::StyledPanel);
  return frame;
}

QLabel* title(const QString& content, QWidget* parent) {
  auto* label = new QLabel(content, parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

// A switch with its note below, both in `layout`.
QCheckBox* toggle(const QString& name, const QString& content, QVBoxLayout* layout, QWidget* parent,
                  const QString& noteText = {}) {
  auto* box = new QCheckBox(content, parent);
  box->setObjectName(name);
  layout->addWidget(box);
  if (!noteText.isEmpty()) layout->addWidget(note(noteText, parent));
  return box;
}

// Sets a control's value without it reporting a change of the owner's.
void showValue(QCheckBox* box, bool on) {
  // An unchanged value is left alone. Otherwise signals are blocked around setChecked so that
  // toggled does not fire and post a write back to the controller; the earlier blocked state is
  // restored rather than assumed to be off.
  if (box->isChecked() == on) return;
  const bool blocked = box->blockSignals(true);
  box->setChecked(on);
  box->blockSignals(blocked);
}

bool waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Wayland when XDG_SESSION_TYPE is exactly wayland, or when WAYLAND_DISPLAY is set and not
  // empty; an empty WAYLAND_DISPLAY does not count.
  return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

// Prefix of each permission step: the first mark when granted, the second when missing.
constexpr const char* grantedMark = "✔";
constexpr const char* missingMark = "○";

}  // namespace

HostAppWindow::HostAppWindow(std::shared_ptr<HostController> controller, QWidget* parent)
    : QMainWindow(parent), controller_(std::move(controller)) {
  setObjectName("main");
  setWindowTitle("Ombrel Remote");
  // The widgets exist before anything is posted, so the first render finds them all.
  build();
  // Observed from the main queue, which runs on this thread: the first render comes with it.
  controller_->mainQueue().post([self = QPointer(this)] {
    // QPointer turns the posted item and each later observer call into no-ops once the window is
    // deleted; the token is kept so the destructor can unobserve.
    if (!self) return;
    self->observer_ = self->controller_->observe([self](HostField field) {
      if (self) self->onField(field);
    });
    self->renderAll();
  });
}

HostAppWindow::~HostAppWindow() {
  // observer_ stays 0 when the posted registration never ran, so there is nothing to remove.
  if (observer_ == 0) return;
  auto& queue = controller_->mainQueue();
  // unobserve runs on the main queue: directly when already there, otherwise posted with a copy of
  // the shared controller, which keeps it alive until the item runs.
  if (queue.isCurrent()) {
    controller_->unobserve(observer_);
  } else {
    queue.post([controller = controller_, token = observer_] { controller->unobserve(token); });
  }
}

template <typename F>
void HostAppWindow::write(F write) {
  // Every edit runs on the main queue with the controller held by shared_ptr; afterwards the
  // window re-renders if it still exists, so the controls show whatever value the controller holds
  // after the write.
  controller_->mainQueue().post([self = QPointer(this), controller = controller_, write] {
    write(*controller);
    if (self) self->renderAll();
  });
}

void HostAppWindow::build() {
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  scroll->setWidget(content);
  setCentralWidget(scroll);
  resize(440, 720);
  setMinimumWidth(380);

  // Header.
  auto* headerRow = new QHBoxLayout();
  dot_ = new QLabel(content);
  dot_->setObjectName("statusDot");
  dot_->setFixedSize(7, 7);
  headline_ = title(QString(), content);
  headline_->setObjectName("headline");
  headerRow->addWidget(dot_);
  headerRow->addSpacing(4);
  headerRow->addWidget(headline_, 1);
  column->addLayout(headerRow);
  column->addWidget(note(uiText("連線全程端對端加密"), content));
  // Hidden until renderHeader finds privacy mode active.
  privacy_ = new QLabel(uiText("⊘ 隱私模式開啟中：這台電腦的螢幕暫時變黑"), content);
  privacy_->setObjectName("privacyLine");
  privacy_->setWordWrap(true);
  privacy_->hide();
  column->addWidget(privacy_);

  // Without a tray: how the host keeps running, and how to stop it.
  noTray_ = note(uiText("這個桌面沒有系統匣：關閉視窗後 Ombrel Remote 仍在背景運作，"
                        "要停止服務請按「結束 Ombrel Remote」。"),
                 content);
  noTray_->setObjectName("noTrayNote");
  quitButton_ = new QPushButton(uiText("結束 Ombrel Remote"), content);
  quitButton_->setObjectName("quitButton");
  // Shown only by setTrayAvailable(false); the click just emits quitRequested.
  connect(quitButton_, &QPushButton::clicked, this, &HostAppWindow::quitRequested);
  noTray_->hide();
  quitButton_->hide();
  column->addWidget(noTray_);
  column->addWidget(quitButton_, 0, Qt::AlignLeft);

  // Service section.
  services_ = card("services", content);
  auto* servicesLayout = new QVBoxLayout(services_);
  servicesLayout->addWidget(title(uiText("連線與遠端控制"), services_));
  corvane_ = toggle("corvaneSwitch", "Corvane", servicesLayout, services_,
                    uiText("保持設備上線，提供外網連線與中繼備援"));
  remote_ = toggle("remoteSwitch", uiText("Remote 遠端控制"), servicesLayout, services_,
                   uiText("關閉會中斷遠端操作，原本配對仍保留"));
  enableAll_ = new QPushButton(uiText("全部開啟"), services_);
  enableAll_->setObjectName("enableAllButton");
  servicesLayout->addWidget(enableAll_, 0, Qt::AlignLeft);
  column->addWidget(services_);
  // toggled would also fire from setChecked, which is why every render goes through showValue.
  connect(corvane_, &QCheckBox::toggled, this,
          [this](bool on) { write([on](HostController& c) { c.setCorvaneEnabled(on); }); });
  connect(remote_, &QCheckBox::toggled, this,
          [this](bool on) { write([on](HostController& c) { c.setRemoteEnabled(on); }); });
  // One write turns on both services.
  connect(enableAll_, &QPushButton::clicked, this,
          [this] { write([](HostController& c) { c.enableAllServices(); }); });

  // Pairing cards.
  cardsArea_ = new QVBoxLayout();
  cardsArea_->setSpacing(12);
  column->addLayout(cardsArea_);
  actionsArea_ = new QVBoxLayout();
  column->addLayout(actionsArea_);

  // Setup card: the two stand-ins for the system permissions, and what is missing for each.
  setup_ = card("setupCard", content);
  auto* setupLayout = new QVBoxLayout(setup_);
  setupLayout->addWidget(title(uiText("開始前需要兩個權限"), setup_));
  screenStep_ = new QLabel(setup_);
  screenStep_->setObjectName("screenStep");
  screenMissing_ = note(QString(), setup_);
  inputStep_ = new QLabel(setup_);
  inputStep_->setObjectName("inputStep");
  inputMissing_ = note(QString(), setup_);
  // Texts are set by renderSetup; here they only get wrapping and their place in the card.
  for (QLabel* label : {screenStep_, screenMissing_, inputStep_, inputMissing_}) {
    label->setWordWrap(true);
    setupLayout->addWidget(label);
  }
  setupLayout->addWidget(note(
      uiText("讀取視窗內容（給 AI 助理）另外需要 AT-SPI 無障礙服務（at-spi2-core）。"), setup_));
  setupLayout->addWidget(
      note(uiText("補齊後這裡會自動更新，不必重新打開 Ombrel Remote。"), setup_));
  column->addWidget(setup_);

  // Identity card.
  auto* identity = card("identityCard", content);
  auto* identityLayout = new QVBoxLayout(identity);
  identityLayout->addWidget(title(uiText("這台電腦"), identity));
  const DeviceIdentity& id = controller_->identity();
  // Each row pairs a label with a selectable value, whose objectName is identity: followed by the
  // label text.
  const std::pair<const char*, std::string> rows[] = {
      {"主機 ID", id.hostID()}, {"裝置 ID", id.deviceID()}, {"指紋", id.fingerprint()}};
  for (const auto& [name, value] : rows) {
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(uiText(name), identity));
    row->addStretch(1);
    auto* valueLabel = new QLabel(uiText(value), identity);
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    valueLabel->setObjectName(QString("identity:") + uiText(name));
    row->addWidget(valueLabel);
    identityLayout->addLayout(row);
  }
  identityStatus_ = note(uiText(controller_->identityStatus()), identity);
  // Hidden while the controller reports no identity status.
  identityStatus_->setVisible(!controller_->identityStatus().empty());
  identityLayout->addWidget(identityStatus_);
  fileLine_ = note(QString(), identity);
  fileLine_->setObjectName("fileLine");
  // Stays hidden until showFileLine sets a text.
  fileLine_->hide();
  identityLayout->addWidget(fileLine_);
  column->addWidget(identity);

  // Settings.
  auto* settings = card("settings", content);
  auto* settingsLayout = new QVBoxLayout(settings);
  settingsToggle_ = new QToolButton(settings);
  settingsToggle_->setObjectName("settingsToggle");
  settingsToggle_->setText(uiText("設定"));
  settingsToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  settingsToggle_->setArrowType(Qt::RightArrow);
  settingsToggle_->setAutoRaise(true);
  // The checkable button drives setSettingsExpanded, which also turns the arrow.
  settingsToggle_->setCheckable(true);
  settingsToggle_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  settingsLayout->addWidget(settingsToggle_);
  // Shown only while a limited session is authorized, as decided in renderSettings.
  settingsLock_ = new QLabel(uiText("🔒 ") + uiText(lockedText), settings);
  settingsLock_->setObjectName("settingsLock");
  settingsLock_->hide();
  settingsLayout->addWidget(settingsLock_);
  settingsBody_ = new QWidget(settings);
  settingsBody_->setObjectName("settingsBody");
  auto* body = new QVBoxLayout(settingsBody_);
  body->setContentsMargins(0, 0, 0, 0);
  settingsLayout->addWidget(settingsBody_);
  // The settings start collapsed.
  settingsBody_->hide();
  connect(settingsToggle_, &QToolButton::toggled, this,
          [this](bool on) { setSettingsExpanded(on); });

  pairing_ = toggle("pairingSwitch", uiText("允許新裝置要求配對"), body, settingsBody_);
  keepAwake_ =
      toggle("keepAwakeSwitch", uiText("保持喚醒，隨時可以遠端連線（螢幕仍會照常關閉、鎖定）"),
             body, settingsBody_);
  keepAwakeStatus_ = note(QString(), settingsBody_);
  body->addWidget(keepAwakeStatus_);
  clipboard_ = toggle("clipboardSwitch", uiText("同步剪貼簿到裝置"), body, settingsBody_);
  receiveFiles_ = toggle("receiveFilesSwitch", uiText("允許接收檔案"), body, settingsBody_);
  login_ = toggle("loginSwitch", uiText("登入時自動開啟（選單列常駐）"), body, settingsBody_,
                  uiText("關閉視窗後仍在選單列運作；結束 App 才會停止服務。"));
  loginStatus_ = note(QString(), settingsBody_);
  body->addWidget(loginStatus_);
  body->addWidget(new QLabel(uiText("外網中繼伺服器"), settingsBody_));
  relay_ = new QLineEdit(settingsBody_);
  relay_->setObjectName("relayField");
  relay_->setPlaceholderText("relay.example.com:47900");
  body->addWidget(relay_);
  body->addWidget(note(uiText("留空＝使用 Ombrel 中繼，填 off 可關閉"), settingsBody_));
  relayStatus_ = note(QString(), settingsBody_);
  body->addWidget(relayStatus_);
  portMapping_ =
      toggle("portMappingSwitch", uiText("允許路由器自動開埠（外網直接連線，更快）"), body,
             settingsBody_, uiText("只有已配對的裝置能透過外網連入，新裝置不能從外網配對。"));
  portMappingStatus_ = note(QString(), settingsBody_);
  portMappingStatus_->setObjectName("portMappingStatus");
  body->addWidget(portMappingStatus_);
  body->addWidget(title(uiText("已配對的裝置"), settingsBody_));
  trusted_ = new QVBoxLayout();
  body->addLayout(trusted_);
  column->addWidget(settings);
  column->addStretch(1);

  connect(pairing_, &QCheckBox::toggled, this,
          [this](bool on) { write([on](HostController& c) { c.setPairingEnabled(on); }); });
  connect(keepAwake_, &QCheckBox::toggled, this,
          [this](bool on) { write([on](HostController& c) { c.setKeepAwake(on); }); });
  connect(clipboard_, &QCheckBox::toggled, this,
          [this](bool on) { write([on](HostController& c) { c.setSyncClipboard(on); }); });
  connect(receiveFiles_, &QCheckBox::toggled, this,
          [this](bool on) { write([on](HostController& c) { c.setReceiveFiles(on); }); });
  connect(login_, &QCheckBox::toggled, this,
          [this](bool on) { write([on](HostController& c) { c.setLaunchAtLogin(on); }); });
  connect(portMapping_, &QCheckBox::toggled, this,
          [this](bool on) { write([on](HostController& c) { c.setPortMappingConsented(on); }); });
  // Committed when editing finishes, not on every keystroke; the trimmed text is written only when
  // it differs from the stored address, so leaving the field untouched does not call
  // setRelayAddress.
  connect(relay_, &QLineEdit::editingFinished, this, [this] {
    const std::string value = relay_->text().trimmed().toStdString();
    write([value](HostController& c) {
      if (c.relayAddress() != value) c.setRelayAddress(value);
    });
  });
}

void HostAppWindow::setTrayAvailable(bool available) {
  // Without a tray the note and the quit button are the way to stop the host; with a tray both are
  // hidden.
  noTray_->setVisible(!available);
  quitButton_->setVisible(!available);
}

void HostAppWindow::showFileLine(const QString& line) {
  // Replaces the text and makes the line visible.
  fileLine_->setText(line);
  fileLine_->show();
}

void HostAppWindow::setSettingsExpanded(bool expanded) {
  // The guard syncs the tool button when called from outside; the toggled signal that setChecked
  // emits comes back here with the same value and then only redraws.
  if (settingsToggle_->isChecked() != expanded) settingsToggle_->setChecked(expanded);
  settingsToggle_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  settingsBody_->setVisible(expanded);
}

void HostAppWindow::onField(HostField field) {
  // trustedClients and the two port-mapping fields redraw only their own part; any other field
  // redraws the header, services, setup and settings.
  switch (field) {
    case HostField::trustedClients:
      renderTrusted();
      break;
    case HostField::portMappingStatus:
    case HostField::portMappingConsented:
      renderPortMapping();
      break;
    default:
      renderHeader();
      renderServices();
      renderSetup();
      renderSettings();
      break;
  }
}

// Every section, used for the first render and after each write.
void HostAppWindow::renderAll() {
  renderHeader();
  renderServices();
  renderSetup();
  renderSettings();
  renderPortMapping();
  renderTrusted();
}

bool HostAppWindow::assisting() const {
  // True when any session is both authorized and limited; an empty session list gives false.
  for (const auto& session : controller_->sessions()) {
    if (session->authorized() && session->limited()) return true;
  }
  return false;
}

void HostAppWindow::renderHeader() {
  const HostController& c = *controller_;
  // Grey with servicesOffText by default; remote on with both permissions gives green and
  // readyText; remote on without both gives orange and stepsLeftText; remote off with Corvane on
  // stays grey with corvaneOnlyText.
  const bool ready = c.screenPermission() && c.accessibilityPermission();
  const char* colour = "#8e8e93";
  const char* line = servicesOffText;
  if (c.remoteEnabled() && ready) {
    colour = "#34c759";
    line = readyText;
  } else if (c.remoteEnabled()) {
    colour = "#ff9500";
    line = stepsLeftText;
  } else if (c.corvaneEnabled()) {
    line = corvaneOnlyText;
  }
  dot_->setStyleSheet(QString("background: %1; border-radius: 3px;").arg(colour));
  // The colour is also stored as a property, so it can be read without parsing the style sheet.
  dot_->setProperty("colour", QString(colour));
  headline_->setText(uiText(line));
  privacy_->setVisible(c.privacyActive());
}

void HostAppWindow::renderServices() {
  const HostController& c = *controller_;
  showValue(corvane_, c.corvaneEnabled());
  showValue(remote_, c.remoteEnabled());
  // Enable all stays clickable while either service is off.
  enableAll_->setEnabled(!c.corvaneEnabled() || !c.remoteEnabled());
  services_->setEnabled(!assisting());
}

void HostAppWindow::renderSetup() {
  const HostController& c = *controller_;
  // The card is shown while either permission is missing.
  setup_->setVisible(!(c.screenPermission() && c.accessibilityPermission()));
  const bool wayland = waylandSession();
  screenStep_->setText(uiText(c.screenPermission() ? grantedMark : missingMark) + " " +
                       uiText("讓 iPhone 看得到這台電腦的畫面"));
  // The explanation depends on the session type and shows only while the screen permission is
  // missing.
  screenMissing_->setText(wayland
                              ? uiText("這是 Wayland 工作階段：目前只能在 X11 桌面擷取畫面。")
                              : uiText("X 顯示器無法使用：請在 X11 桌面登入後打開 Ombrel Remote"
                                       "（需要 DISPLAY 與 XDamage、XFixes、XRandR 擴充功能）。"));
  screenMissing_->setVisible(!c.screenPermission());
  inputStep_->setText(uiText(c.accessibilityPermission() ? grantedMark : missingMark) + " " +
                      uiText("讓你從 iPhone 操作滑鼠和鍵盤"));
  inputMissing_->setText(wayland
                             ? uiText("這是 Wayland 工作階段：目前只能在 X11 桌面操作滑鼠和鍵盤。")
                             : uiText("X 顯示器沒有 XTest 擴充功能，無法代你操作滑鼠和鍵盤。"));
  inputMissing_->setVisible(!c.accessibilityPermission());
}

void HostAppWindow::renderSettings() {
  const HostController& c = *controller_;
  // While assisting, the settings cannot be opened or edited; the lock line says why.
  const bool locked = assisting();
  settingsToggle_->setEnabled(!locked);
  settingsBody_->setEnabled(!locked);
  settingsLock_->setVisible(locked);
  showValue(pairing_, c.pairingEnabled());
  showValue(keepAwake_, c.keepAwake());
  keepAwakeStatus_->setText(uiText(c.keepAwakeStatus()));
  keepAwakeStatus_->setVisible(!c.keepAwakeStatus().empty());
  showValue(clipboard_, c.syncClipboard());
  showValue(receiveFiles_, c.receiveFiles());
  showValue(login_, c.launchAtLogin());
  loginStatus_->setText(uiText(c.launchAtLoginStatus()));
  loginStatus_->setVisible(!c.launchAtLoginStatus().empty());
  // The owner's unfinished edit stays as typed.
  if (!relay_->hasFocus()) relay_->setText(uiText(c.relayAddress()));
  // Status texts hide when empty, and the relay status is refreshed even while the field has
  // focus.
  relayStatus_->setText(uiText(c.relayStatus()));
  relayStatus_->setVisible(!c.relayStatus().empty());
}

void HostAppWindow::renderPortMapping() {
  const HostController& c = *controller_;
  showValue(portMapping_, c.portMappingConsented());
  const PortMappingStatus& status = c.portMappingStatus();
  QString line;
  // off leaves the line empty, which hides it; mapped shows the external address, or nothing after
  // the prefix when none is known.
  switch (status.state) {
    case PortMappingStatus::State::working:
      line = uiText("正在請路由器開埠…");
      break;
    case PortMappingStatus::State::mapped:
      line = uiText("外網直接連線：") + uiText(status.externalAddress.value_or(""));
      break;
    case PortMappingStatus::State::failed:
      line = uiText("路由器沒有開埠（可能不支援，或前面還有一層網路），會繼續透過中繼連線");
      break;
    case PortMappingStatus::State::off:
      break;
  }
  portMappingStatus_->setText(line);
  portMappingStatus_->setVisible(!line.isEmpty());
}

void HostAppWindow::renderTrusted() {
  const auto& clients = controller_->trustedClients();
  // The rows are rebuilt only on the first call or when the list differs from the one last shown;
  // otherwise the existing rows stay untouched.
  if (trustedShown_ && clients == shownTrusted_) return;
  trustedShown_ = true;
  shownTrusted_ = clients;
  // takeAt(0) returns null once the layout is empty, which ends the loop; each item's widget goes
  // through deleteLater and the layout item is deleted at once.
  while (QLayoutItem* item = trusted_->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  // An empty list shows a single placeholder note instead of rows.
  if (clients.empty()) {
    trusted_->addWidget(note(uiText("還沒有配對的裝置"), settingsBody_));
    return;
  }
  for (const TrustedClient& client : clients) {
    auto* row = new QWidget(settingsBody_);
    row->setObjectName("trustedClient");
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* labels = new QVBoxLayout();
    auto* name = new QLabel(uiText(client.name), row);
    name->setObjectName("trustedName");
    labels->addWidget(name);
    auto* fingerprint = note(uiText(DeviceIdentity::fingerprint(client.publicKey)), row);
    fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    labels->addWidget(fingerprint);
    rowLayout->addLayout(labels, 1);
    auto* revoke = new QPushButton(uiText("移除"), row);
    revoke->setObjectName("revokeButton");
    rowLayout->addWidget(revoke, 0, Qt::AlignVCenter);
    // The client is captured by value, so the revoke targets the entry this row showed, even after
    // the list changes.
    connect(revoke, &QPushButton::clicked, this,
            [this, client] { write([client](HostController& c) { c.revoke(client); }); });
    trusted_->addWidget(row);
  }
}

}  // namespace ombrel
