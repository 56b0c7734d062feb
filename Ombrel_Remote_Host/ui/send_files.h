#pragma once

// Sending the owner's files to the connected clients: a button that opens a file dialog
// (several files at once), then sends each file to every authorized session through the
// controller, and a small list under it with one row per file and client: the name, a progress
// bar, and "已傳送" / the failure once the transfer ends. The button is owner-only: a click the
// guard refuses opens nothing.
//
// Threading: the UI thread, which drives the controller's main queue.

#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

class QListWidget;
class QPushButton;

namespace ombrel {

class ClickGuard;
class HostController;
struct FileSendProgress;

class SendFilesButton : public QWidget {
  Q_OBJECT

 public:
  SendFilesButton(HostController& controller, ClickGuard& guard, QWidget* parent = nullptr);
  ~SendFilesButton() override;

  // Asks the owner for files; the default opens a QFileDialog. Tests replace it.
  std::function<QStringList(QWidget* parent)> chooseFiles;

  QPushButton* button() const { return button_; }
  // The rows, one per file and client.
  QListWidget* transfers() const { return list_; }

  // Sends `paths` (the owner's choice) and lists their progress.
  void send(const QStringList& paths);

 private:
  void clicked();
  void update(const FileSendProgress& progress);

  HostController& controller_;
  ClickGuard& guard_;
  QPushButton* button_ = nullptr;
  QListWidget* list_ = nullptr;
  std::map<std::string, int> rows_;  // transfer id -> row
};

}  // namespace ombrel
