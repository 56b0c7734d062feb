#pragma once

// The main window ("main"): one scrolling column that tells the owner whether this computer can
// be reached, says what the desktop is missing, shows the pairing cards, the identity and the
// settings. Every control reads or writes the HostController; the window keeps presentation
// state only (whether the settings are expanded).
//
//   header          status dot and one line: remote control on and ready, on and not ready,
//                   only the reachability service on, or both off; the encryption line; the
//                   privacy line while the privacy screen is on
//   service section the two service switches and a button that turns both on
//   cards           the pairing cards (`cardsArea()`, filled by the cards' list), then the
//                   button that sends files to the clients (`actionsArea()`)
//   setup card      until both stand-ins for the system permissions hold: what is missing
//   identity card   host ID, device ID and fingerprint as selectable text
//   settings        a disclosure row; the switches, the relay field, the port-mapping status
//                   and the trusted clients with revoke
// While assistance is active (a live session both authorized and limited) the service section
// and the settings are locked and say so.
//
// Threading: Qt thread, which is also the thread of the controller's main queue. The window
// observes the controller (never polls it); its controls post their writes to the main queue.

#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <vector>

#include "Ombrel_Remote_Host/controller/host_controller.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace ombrel {

class HostAppWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Texts of the header, in the order they are chosen.
  static constexpr const char* readyText = "可以從 iPhone／iPad 連線";
  static constexpr const char* stepsLeftText = "還差幾個步驟";
  static constexpr const char* corvaneOnlyText = "Corvane 運作中，Remote 已關閉";
  static constexpr const char* servicesOffText = "服務已關閉";
  static constexpr const char* lockedText = "遠端協助進行中，設定暫時鎖定";

  explicit HostAppWindow(std::shared_ptr<HostController> controller, QWidget* parent = nullptr);
  ~HostAppWindow() override;

  // Where the pairing cards go (between the service section and the setup card).
  QVBoxLayout* cardsArea() const { return cardsArea_; }
  // Where the button that sends files to the clients goes (below the cards).
  QVBoxLayout* actionsArea() const { return actionsArea_; }

  // Without a tray the window is the only way in: it says that closing it keeps the host
  // running, and offers the quit action itself.
  void setTrayAvailable(bool available);
  // A line of the owner's file transfers (received, sent, failed).
  void showFileLine(const QString& text);
  void setSettingsExpanded(bool expanded);

 signals:
  void quitRequested();

 private:
  void build();
  void onField(HostField field);
  void renderAll();
  void renderHeader();
  void renderServices();
  void renderSetup();
  void renderSettings();
  void renderPortMapping();
  void renderTrusted();
  // Whether some live session is authorized and limited.
  bool assisting() const;
  // Posts `write` to the main queue, then renders again: a refused change shows the old value.
  template <typename F>
  void write(F write);

  std::shared_ptr<HostController> controller_;
  int observer_ = 0;

  QLabel* dot_ = nullptr;
  QLabel* headline_ = nullptr;
  QLabel* privacy_ = nullptr;
  QLabel* noTray_ = nullptr;
  QPushButton* quitButton_ = nullptr;
  QFrame* services_ = nullptr;
  QCheckBox* corvane_ = nullptr;
  QCheckBox* remote_ = nullptr;
  QPushButton* enableAll_ = nullptr;
  QVBoxLayout* cardsArea_ = nullptr;
  QVBoxLayout* actionsArea_ = nullptr;
  QFrame* setup_ = nullptr;
  QLabel* screenStep_ = nullptr;
  QLabel* screenMissing_ = nullptr;
  QLabel* inputStep_ = nullptr;
  QLabel* inputMissing_ = nullptr;
  QLabel* identityStatus_ = nullptr;
  QLabel* fileLine_ = nullptr;
  QToolButton* settingsToggle_ = nullptr;
  QLabel* settingsLock_ = nullptr;
  QWidget* settingsBody_ = nullptr;
  QCheckBox* pairing_ = nullptr;
  QCheckBox* keepAwake_ = nullptr;
  QLabel* keepAwakeStatus_ = nullptr;
  QCheckBox* clipboard_ = nullptr;
  QCheckBox* receiveFiles_ = nullptr;
  QCheckBox* login_ = nullptr;
  QLabel* loginStatus_ = nullptr;
  QLineEdit* relay_ = nullptr;
  QLabel* relayStatus_ = nullptr;
  QCheckBox* portMapping_ = nullptr;
  QLabel* portMappingStatus_ = nullptr;
  QVBoxLayout* trusted_ = nullptr;
  std::vector<TrustedClient> shownTrusted_;
  bool trustedShown_ = false;
};

}  // namespace ombrel
