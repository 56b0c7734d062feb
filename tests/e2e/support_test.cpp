// Remote assistance with the real programs: the reference client pairs for a limited time, the
// owner drives the grant from the host's terminal, and the screen lock goes to logind
// (python-dbusmock's template on a private system bus) when the assistance ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "e2e/host_process.h"
#include "host/desktop_bus_fixture.h"
#include "support/temp_home.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using test::ClientRun;
using test::HostProcess;

constexpr const char* kStatus = "support: 「Helper」可以遠端操作這台電腦，剩餘 ";

class SupportModeTest : public test::DesktopBusFixture {
 protected:
  void SetUp() override {
    DesktopBusFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startLogind();
    sessionPath = addSession("c1", false);
    ASSERT_FALSE(sessionPath.empty());
    host.emplace(home.root() / "host",
                 std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", system_->address()},
                                                    {"XDG_SESSION_ID", "c1"}});
    ASSERT_NE(host->port(), 0) << "the host did not report its port";
  }

  std::unique_ptr<ClientRun> client(const std::string& name, std::vector<std::string> args) {
    return std::make_unique<ClientRun>(home.root() / name, host->port(), std::move(args));
  }

  // Pairs "Helper" for five minutes, approved on the host's terminal; the client stays
  // connected for `linger` seconds after that.
  std::unique_ptr<ClientRun> pairHelper(const std::string& linger) {
    auto helper = client(
        "helper", {"--pair", "--grant-minutes", "5", "--name", "Helper", "--linger", linger});
    EXPECT_TRUE(host->waitFor("限時遠端協助：允許後對方有 5 分鐘 可以操作"));
    EXPECT_TRUE(host->waitFor("[Helper "));
    std::this_thread::sleep_for(3200ms);  // the card's arming runs on the host's real clock
    host->answer("y");
    auto result = helper->waitFor("pairResult");
    EXPECT_TRUE(result && (*result)["ok"] == true);
    return helper;
  }

  // The minutes left on the host's next countdown line.
  std::optional<int> minutesLeft() {
    auto line = host->waitFor(kStatus);
    if (!line) return std::nullopt;
    return std::stoi(line->substr(line->find(kStatus) + std::string_view(kStatus).size()));
  }

  // The lock requests logind's session object has seen.
  long lockCalls() const {
    auto calls = test::mockCalls(system_->address(), logindName, sessionPath.c_str());
    return std::count(calls.begin(), calls.end(), "Lock");
  }

  test::TempHome home;
  std::string sessionPath;
  std::optional<HostProcess> host;
};

TEST_F(SupportModeTest, LimitedSessionExtendedThenEndedLocksAndForgetsTheDevice) {
  auto helper = pairHelper("50");
  auto hello = helper->waitFor("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["authorized"], true);
  const auto capabilities = (*hello)["capabilities"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "ai"), capabilities.end());
  for (const char* withheld : {"virtualDisplay", "privacy", "corvane-ice-v1"}) {
    EXPECT_EQ(std::find(capabilities.begin(), capabilities.end(), withheld), capabilities.end())
        << withheld;
  }
  auto left = minutesLeft();
  ASSERT_TRUE(left);
  EXPECT_GE(*left, 4);
  EXPECT_LE(*left, 5);
  EXPECT_TRUE(host->waitFor("support: 輸入 extend"));

  // Another device may not pair while assistance runs.
  auto other = client("other", {"--pair", "--name", "Other"});
  auto refused = other->waitFor("pairResult");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["code"], "support_active");
  EXPECT_EQ((*refused)["message"], "有遠端協助正在進行，請先結束後再配對新裝置");
  EXPECT_EQ(other->finish(), 4);

  // The same device's second session gets no AI, and leaving while its first session stays
  // does not lock the screen.
  auto ai = client("helper", {"--ai", "displays"});
  auto answer = ai->waitFor("aiResponse");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["error"], "限時遠端協助期間不開放 AI 通道");
  EXPECT_FALSE(answer->contains("displays"));
  ai->finish();
  ASSERT_TRUE(host->waitFor("sessions: 1"));

  host->answer("extend");
  left = minutesLeft();
  ASSERT_TRUE(left);
  EXPECT_GE(*left, 34) << "extend did not add 30 minutes";
  EXPECT_EQ(lockCalls(), 0);

  host->answer("end");
  EXPECT_TRUE(helper->waitFor("closed"));
  EXPECT_TRUE(host->waitFor("sessions: 0"));
  for (const char* expected :
       {"support: 沒有限時遠端協助", "event: 已收回「Helper」的遠端操作權限"}) {
    EXPECT_NE(std::find(host->lines().begin(), host->lines().end(), expected), host->lines().end())
        << expected;
  }
  EXPECT_TRUE(test::waitUntil([&] { return lockCalls() >= 1; }));
  EXPECT_EQ(lockCalls(), 1);

  // Its trust is gone: the device has to pair again.
  auto again = client("helper", {"--ping"});
  auto second = again->waitFor("hello");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["authorized"], false);
}

TEST_F(SupportModeTest, TrustedForGoodTheDeviceLeavesWithoutLockAndReturnsUnlimited) {
  auto helper = pairHelper("8");
  ASSERT_TRUE(minutesLeft());
  host->answer("trust");
  EXPECT_TRUE(host->waitFor("「Helper」已設為永久信任"));
  EXPECT_EQ(helper->finish(), 0);  // it leaves on its own after lingering
  ASSERT_TRUE(host->waitFor("sessions: 0"));

  auto again = client("helper", {"--ping"});
  auto hello = again->waitFor("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["authorized"], true);
  const auto capabilities = (*hello)["capabilities"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "privacy"), capabilities.end());
  EXPECT_EQ(again->finish(), 0);
  EXPECT_EQ(lockCalls(), 0);
}

TEST_F(SupportModeTest, StoppingTheHostDuringAssistanceLocksTheScreen) {
  auto helper = pairHelper("50");
  ASSERT_TRUE(minutesLeft());
  host->process().signal(SIGTERM);
  EXPECT_TRUE(helper->waitFor("closed", 10s));
  EXPECT_EQ(host->process().wait(10s), 0);
  EXPECT_EQ(lockCalls(), 1);
}

}  // namespace
}  // namespace ombrel
