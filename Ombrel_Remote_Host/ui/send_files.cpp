/*
 * Lets the owner send files to clients and lists each transfer. A click passes the click guard and
 * then the chooser, and send() converts the paths and hands them to the controller through the
 * link. Progress reports come back into update(), which finds or makes the row for the report's
 * transfer, moves its bar, and marks it finished once it is sent or has failed. trim() then keeps
 * the list near maxRows by dropping the oldest finished rows.
 */
#include "Ombrel_Remote_Host/ui/send_files.h"

#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "Ombrel_Remote_Host/controller/host_controller.h"
#include "Ombrel_Remote_Host/session/file_send_progress.h"
#include "Ombrel_Remote_Host/ui/click_guard.h"
#include "Ombrel_Remote_Host/ui/controller_link.h"
#include "Ombrel_Remote_Host/ui/ui_text.h"

namespace ombrel {
// One listed transfer. The key is the transfer id, or "-N" for reports that have no transfer, and
// finished freezes the row.
struct SendFilesButton::Row {
  std::string key;
  bool finished = false;
  QListWidgetItem* item = nullptr;
  QLabel* name = nullptr;
  QProgressBar* bar = nullptr;
  QLabel* status = nullptr;
};

SendFilesButton::SendFilesButton(HostController& controller, ClickGuard& guard, QWidget* parent)
    : QWidget(parent), link_(std::make_unique<ControllerLink>(controller, this)), guard_(guard) {
  // The default chooser opens a multi-file dialog over the button.
  chooseFiles = [](QWidget* parent) {
    return QFileDialog::getOpenFileNames(parent, uiText("選擇要傳送的檔案"));
  };
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  button_ = new QPushButton(uiText("傳送檔案到裝置…"), this);
  layout->addWidget(button_);
  list_ = new QListWidget(this);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setMaximumHeight(140);
  // The list stays hidden until the first row is made.
  list_->hide();
  layout->addWidget(list_);
  connect(button_, &QPushButton::clicked, this, &SendFilesButton::clicked);
}

SendFilesButton::~SendFilesButton() = default;

void SendFilesButton::clicked() {
  // A click the guard refuses opens no dialog.
  if (!guard_.allows(button_)) return;
  // A null chooser counts as an empty choice, so nothing is sent.
  const QStringList paths = chooseFiles ? chooseFiles(this) : QStringList();
  if (!paths.isEmpty()) send(paths);
}

void SendFilesButton::send(const QStringList& paths) {
  std::vector<std::filesystem::path> files;
  // QFile::encodeName gives the bytes the filesystem uses for the path.
  for (const QString& path : paths) files.emplace_back(QFile::encodeName(path).toStdString());
  link_->run([this, files = std::move(files)] {
    // Progress can arrive after the button is deleted, so the callback checks a QPointer before
    // updating.
    QPointer<SendFilesButton> self(this);
    const bool sending =
        link_->controller().sendFilesToClients(files, [self](const FileSendProgress& progress) {
          if (self) self->update(progress);
        });
    if (!sending) {
      // A refused send shows as one failed row with no transfer id.
      update({.state = FileSendProgress::State::failed, .detail = "這台電腦目前無法傳送檔案"});
    }
  });
}

// Main queue.
void SendFilesButton::update(const FileSendProgress& progress) {
  const std::string key =
      progress.transfer.empty() ? "-" + std::to_string(++untracked_) : progress.transfer;
  auto found = std::find_if(rows_.begin(), rows_.end(),
                            [&](const std::unique_ptr<Row>& row) { return row->key == key; });
  Row* row = found == rows_.end() ? nullptr : found->get();
  if (!row) {
    auto made = std::make_unique<Row>();
    row = made.get();
    row->key = key;
    auto* widget = new QWidget(list_);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(4, 2, 4, 2);
    QString name = uiText(progress.fileName);
    if (!progress.clientName.empty()) name += uiText(" → ") + uiText(progress.clientName);
    row->name = new QLabel(name, widget);
    row->name->setTextFormat(Qt::PlainText);
    row->bar = new QProgressBar(widget);
    row->bar->setRange(0, 100);
    row->bar->setMaximumWidth(120);
    row->status = new QLabel(widget);
    row->status->setTextFormat(Qt::PlainText);
    layout->addWidget(row->name, 1);
    layout->addWidget(row->bar);
    layout->addWidget(row->status);
    row->item = new QListWidgetItem(list_);
    row->item->setSizeHint(widget->sizeHint());
    list_->setItemWidget(row->item, widget);
    rows_.push_back(std::move(made));
    list_->show();
  }
  if (row->finished) return;  // a late step of a transfer that already ended
  // The fraction is clamped and truncated: 0.374 shows 37, and 1.5 shows 100.
  row->bar->setValue(static_cast<int>(std::clamp(progress.fraction, 0.0, 1.0) * 100.0));
  switch (progress.state) {
    case FileSendProgress::State::sending:
      break;
    case FileSendProgress::State::sent:
      row->finished = true;
      row->bar->setValue(100);
      row->status->setText(uiText("已傳送"));
      break;
    case FileSendProgress::State::failed:
      row->finished = true;
      // Without a detail the generic failure text is shown; either text is set in red.
      row->status->setText(progress.detail.empty() ? uiText("傳送失敗") : uiText(progress.detail));
      row->status->setStyleSheet(QStringLiteral("color: #c0392b;"));
      break;
  }
  list_->scrollToItem(row->item);
  trim();
}

void SendFilesButton::trim() {
  // Only finished rows are removed, oldest first. When every row is still sending, the list may
  // stay above maxRows until some finish.
  while (rows_.size() > maxRows) {
    auto oldest = std::find_if(rows_.begin(), rows_.end(),
                               [](const std::unique_ptr<Row>& row) { return row->finished; });
    if (oldest == rows_.end()) return;
    // The row is found by its item, because positions shift as rows are removed.
    delete list_->takeItem(list_->row((*oldest)->item));
    rows_.erase(oldest);
  }
}

// Takes a snapshot of the rows as shown, in the same oldest-first order as rows_.
std::vector<SendFilesButton::RowView> SendFilesButton::rows() const {
  std::vector<RowView> shown;
  for (const auto& row : rows_) {
    shown.push_back({row->name->text(), row->bar->value(), row->status->text()});
  }
  return shown;
}

}  // namespace ombrel
