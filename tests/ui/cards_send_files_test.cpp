// The send-files button: the owner-only click, one row per file and client following the
// controller's progress steps, and what the owner sees when nothing can be sent.

#include <QPushButton>

#include "Ombrel_Remote_Host/ui/send_files.h"
#include "ui/cards_fixture.h"

namespace ombrel::test {
namespace {

using State = FileSendProgress::State;

QString q(const char* utf8) { return QString::fromUtf8(utf8); }

class SendFilesTest : public CardsTest {
 protected:
  SendFilesTest() {
    button.chooseFiles = [this](QWidget*) {
      ++dialogs;
      return QStringList{QStringLiteral("/tmp/a.txt"), QStringLiteral("/tmp/報告 b.pdf")};
    };
    button.show();
  }

  // The program's file sending, scripted: it remembers what it was asked and who listens.
  void scriptSending() {
    onMain([&] {
      controller->setFileSending([this](const std::vector<std::filesystem::path>& paths,
                                        FileSendProgress::Observer observer) {
        sent.push_back(paths);
        progress = std::move(observer);
      });
    });
  }
  void step(FileSendProgress p) {
    onMain([&] { progress(p); });
    pump();
  }
  void click() {
    QTest::mouseClick(button.button(), Qt::LeftButton);
    pump();
  }

  SendFilesButton button{*controller, guard};
  int dialogs = 0;
  std::vector<std::vector<std::filesystem::path>> sent;
  FileSendProgress::Observer progress;
};

TEST_F(SendFilesTest, ARemoteClickOpensNothingTheOwnersSendsAndListsEachTransfer) {
  scriptSending();
  remoteInput();
  click();
  EXPECT_EQ(dialogs, 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(guard.lastRefusal().isEmpty());

  remoteInputStops();
  click();
  EXPECT_EQ(dialogs, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::vector<std::filesystem::path>{"/tmp/a.txt", "/tmp/報告 b.pdf"}));
  ASSERT_TRUE(progress);

  step({.transfer = "t1", .fileName = "a.txt", .clientName = "Anna", .fraction = 0});
  step({.transfer = "t2", .fileName = "報告 b.pdf", .clientName = "Anna", .fraction = 0});
  step({.transfer = "t1", .fileName = "a.txt", .clientName = "Anna", .fraction = 0.5});
  step({.transfer = "t2",
        .fileName = "報告 b.pdf",
        .clientName = "Anna",
        .state = State::failed,
        .fraction = 0.2,
        .detail = "對方沒有收下：磁碟已滿"});
  auto rows = button.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, q("a.txt → Anna"));
  EXPECT_EQ(rows[0].percent, 50);
  EXPECT_TRUE(rows[0].status.isEmpty());
  EXPECT_EQ(rows[1].status, q("對方沒有收下：磁碟已滿"));

  step({.transfer = "t1", .fileName = "a.txt", .clientName = "Anna", .state = State::sent});
  // A step that arrives after the end changes nothing.
  step({.transfer = "t2", .fileName = "報告 b.pdf", .clientName = "Anna", .fraction = 0.9});
  rows = button.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].percent, 100);
  EXPECT_EQ(rows[0].status, q("已傳送"));
  EXPECT_EQ(rows[1].percent, 20);
  EXPECT_EQ(rows[1].status, q("對方沒有收下：磁碟已滿"));
}

TEST_F(SendFilesTest, ProblemsBeforeAnyTransferAreListedToo) {
  // No file sending in this program at all.
  click();
  auto rows = button.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].status.isEmpty());

  // Nobody to send to, twice: two rows, not one overwritten.
  scriptSending();
  click();
  click();
  for (int i = 0; i < 2; ++i) {
    step({.state = State::failed, .detail = "沒有已授權的裝置連線，檔案沒有傳送"});
  }
  rows = button.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].status, q("沒有已授權的裝置連線，檔案沒有傳送"));
}

TEST_F(SendFilesTest, OnlyTheNewestRowsAreKeptAndRunningOnesNeverGo) {
  scriptSending();
  click();
  step({.transfer = "running", .fileName = "big.iso", .clientName = "Anna", .fraction = 0.1});
  for (std::size_t i = 0; i < SendFilesButton::maxRows + 5; ++i) {
    step({.transfer = "done-" + std::to_string(i), .fileName = "f", .state = State::sent});
  }
  const auto rows = button.rows();
  ASSERT_EQ(rows.size(), SendFilesButton::maxRows);
  EXPECT_EQ(rows[0].name, q("big.iso → Anna"));
  EXPECT_EQ(rows[0].percent, 10);
}

}  // namespace
}  // namespace ombrel::test
