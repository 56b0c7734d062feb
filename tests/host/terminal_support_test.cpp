// Remote assistance on the headless terminal: the countdown's status lines (on change, then at
// most once a minute) and the commands with the terminal's owner-only rule.

#include "Ombrel_Remote_Host/headless/terminal_support.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Ombrel_Remote_Host/controller/host_controller.h"
#include "host/controller_fixture.h"

namespace ombrel {
namespace {

using Command = TerminalSupport::Command;

TEST(TerminalSupportCommandTest, OnlyTheBareWordsAreCommands) {
  const std::pair<const char*, std::optional<Command>> cases[] = {
      {"extend", Command::extend}, {" end \r", Command::end},   {"\ttrust", Command::trust},
      {"End", std::nullopt},       {"extend 30", std::nullopt}, {"y", std::nullopt},
      {"", std::nullopt},          {"send end", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(TerminalSupport::command(line), expected) << line;
  }
}

class TerminalSupportTest : public test::ControllerFixture {
 protected:
  void SetUp() override {
    clock->advance(100);  // the guard looks back further than the clock's start
    startController();
    // support is declared after guard, so it is destroyed first, and TearDown stops it before
    // either goes.
    support = std::make_shared<TerminalSupport>(out, *controller, &guard);
    onMain([&] {
      // Only trustedClients changes reach grantsChanged, which writes a status line when a grant
      // changes; the token lets TearDown remove the observer.
      token = controller->observe([this](HostField field) {
        if (field == HostField::trustedClients) support->grantsChanged();
      });
      support->start();
    });
  }
  void TearDown() override {
    onMain([&] {
      // Unobserving first means no grant change reaches support once it is stopped.
      controller->unobserve(token);
      support->stop();
    });
  }

  // The lines written since the last call.
  std::vector<std::string> lines() {
    const std::string all = onMain([&] { return out.str(); });
    // consumed_ becomes the full length, so each call returns only new text: with 30 characters
    // written and 10 consumed, it splits the last 20 and leaves consumed_ at 30.
    const std::string text = all.substr(std::exchange(consumed_, all.size()));
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  // The previous command's time and this one's bound the line, so remote keys recorded between
  // them count against it; lastLine then moves on to this command.
  void run(Command command) {
    const double at = clock->now();
    onMain([&] {
      support->run(command, lastLine, at);
      lastLine = at;
    });
  }
  void remoteKeys() {
    // Key 26 is pressed and released at the current time and recorded as injected input, the way
    // remote typing arrives.
    record->add({InjectedEvent::Kind::keyPress, 26, clock->now()});
    record->add({InjectedEvent::Kind::keyRelease, 26, clock->now()});
  }
  static std::string status(const std::string& name, const std::string& left) {
    return "support: 「" + name + "」可以遠端操作這台電腦，剩餘 " + left +
           "，時間到自動斷線並收回權限";
  }

  std::ostringstream out;
  std::size_t consumed_ = 0;
  std::shared_ptr<InjectionRecord> record = std::make_shared<InjectionRecord>();
  OwnerInputGuard guard{record, *clock};
  std::shared_ptr<TerminalSupport> support;
  int token = 0;
  double lastLine = 0;
};

TEST_F(TerminalSupportTest, StatusOnChangeThenOnceAMinuteUntilTheGrantEnds) {
  EXPECT_TRUE(lines().empty());
  const Bytes key(32, 4);
  onMain([&] { controller->trust(key, "Helper", 300); });
  // A 300-second grant shows as 5:00, followed once by the commands line.
  EXPECT_EQ(lines(), (std::vector<std::string>{status("Helper", "5:00"),
                                               std::string(TerminalSupport::commandsLine)}));
  clock->advance(59.5);
  EXPECT_TRUE(lines().empty()) << "more than once a minute";
  clock->advance(0.5);
  EXPECT_EQ(lines(), std::vector<std::string>{status("Helper", "4:00")});

  clock->advance(30);
  run(Command::extend);
  // Extend adds thirty minutes: 300 s less the 90 s passed leaves 3:30, plus 30:00 gives 33:30,
  // and the next minute is counted from this line.
  EXPECT_EQ(lines(), std::vector<std::string>{status("Helper", "33:30")});
  clock->advance(60);
  EXPECT_EQ(lines(), std::vector<std::string>{status("Helper", "32:30")});

  run(Command::end);
  // Ending writes the none line and revokes the key; afterwards no countdown lines follow, and
  // extend only repeats the none line.
  EXPECT_EQ(lines(), std::vector<std::string>{std::string(TerminalSupport::noneLine)});
  EXPECT_FALSE(controller->isTrusted(key));
  clock->advance(180);
  EXPECT_TRUE(lines().empty());
  run(Command::extend);
  EXPECT_EQ(lines(), std::vector<std::string>{std::string(TerminalSupport::noneLine)});
}

TEST_F(TerminalSupportTest, RemoteTypingCannotExtendOrTrustButCanEnd) {
  const Bytes key(32, 5);
  onMain([&] { controller->trust(key, "Helper", 300); });
  lines();
  const std::string refused =
      "support: " +
      std::string(OwnerInputGuard::text(OwnerInputGuard::Refusal::remoteTypingInLine));
  // Both commands are refused when remote keys fall inside the line, even after five quiet
  // seconds, and the grant stays time-limited.
  for (Command command : {Command::extend, Command::trust}) {
    clock->advance(5);
    remoteKeys();
    clock->advance(5);  // quiet again, but the keys went into this line
    run(command);
    EXPECT_EQ(lines(), std::vector<std::string>{refused});
    EXPECT_TRUE(controller->isLimited(key));
  }
  // The owner's own line, with no remote keys since the last one.
  clock->advance(5);
  // From a line with no remote keys, trust makes the grant permanent: the countdown ends with the
  // none line and the key is no longer limited.
  run(Command::trust);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                std::string(TerminalSupport::noneLine),
                "support: 「Helper」已設為永久信任；連線中的工作階段結束後才恢復完整功能"}));
  EXPECT_FALSE(controller->isLimited(key));

  onMain([&] { controller->trust(key, "Helper", 300); });
  lines();
  remoteKeys();
  // End does not check for remote typing: it works right after the remote keys.
  run(Command::end);
  EXPECT_EQ(lines(), std::vector<std::string>{std::string(TerminalSupport::noneLine)});
  EXPECT_FALSE(controller->isTrusted(key));
}

}  // namespace
}  // namespace ombrel
