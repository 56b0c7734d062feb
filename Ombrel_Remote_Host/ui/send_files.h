#pragma once

// Sending the owner's files to the connected clients: a button that opens a file dialog
// (several files at once), then sends each file to every authorized session through the
// controller, and a small list under it with one row per file and client: the name, a progress
// bar, and "已傳送" or the failure once the transfer ends. The button is owner-only: a click the
// guard refuses opens nothing.
//
// Threading: the Qt thread, which drives the controller's main queue.

#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;

namespace ombrel {

class ClickGuard;
class ControllerLink;
class HostController;
struct FileSendProgress;

class SendFilesButton : public QWidget {
  Q_OBJECT

 public:
  // Rows kept: the oldest finished ones go first.
  static constexpr std::size_t maxRows = 50;

  SendFilesButton(HostController& controller, ClickGuard& guard, QWidget* parent = nullptr);
  ~SendFilesButton() override;

  // Asks the owner for files; the default opens a QFileDialog. Tests replace it.
  std::function<QStringList(QWidget* parent)> chooseFiles;

  QPushButton* button() const { return button_; }

  // A row as shown.
  struct RowView {
    QString name;     // "file → client", or the file alone
    int percent = 0;  // the bar
    QString status;   // empty while sending, "已傳送", or the failure
  };
  std::vector<RowView> rows() const;

  // Sends `paths` (the owner's choice) and lists their progress.
  void send(const QStringList& paths);

 private:
  struct Row;
  void clicked();
  void update(const FileSendProgress& progress);
  void trim();

  const std::unique_ptr<ControllerLink> link_;
  ClickGuard& guard_;
  QPushButton* button_ = nullptr;
  QListWidget* list_ = nullptr;
  std::vector<std::unique_ptr<Row>> rows_;  // oldest first
  int untracked_ = 0;                       // keys of problems that have no transfer
};

}  // namespace ombrel
