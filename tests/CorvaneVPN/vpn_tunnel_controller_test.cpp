/*
 * Drives VPNTunnelController through a ScriptedSystem that keeps saved configurations, connection
 * states and provider replies in memory, and a RecordingKeychain, a real file keychain that notes
 * each reference it adds. The fixture passes both, plus a timer queue from a Runtime on a
 * ManualClock, to each controller, so tests move time by hand to reach query limits. Tests cover
 * construction rules, loading configurations, preparing and replacing the stored tunnel secret,
 * starting and stopping, and provider queries with their answer checks and time limits.
 * ScriptedSystem guards its state with one mutex because tests also call the controller from async
 * threads.
 */
#include "CorvaneVPN/vpn_tunnel_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_keychain.h"
#include "CorvaneVPN/vpn_secret_store.h"
#include "CorvaneVPN/vpn_stored_tunnel.h"
#include "base/runtime.h"
#include "support/temp_home.h"
#include "vpn_fixture.h"

namespace ombrel {
namespace {

using testing::vpnErrorOf;

constexpr auto kInvalid = VPNError::Kind::invalidConfiguration;
constexpr auto kUnavailable = VPNError::Kind::unavailable;
constexpr const char* kApplication = "com.tamsovern.ombrel.client";
// The application identifier plus ".vpn"; the construction test shows that near variants are
// refused.
constexpr const char* kProvider = "com.tamsovern.ombrel.client.vpn";
constexpr const char* kGroup = "group.test";

// Uses local address .7, unlike the stored-tunnel tests.
VPNTunnelPlan plan() {
  return {"198.19.4.7", "198.19.4.1", Bytes(32, 0x07), VPNEndpoint("203.0.113.5", 51820)};
}

const crypto::X25519PrivateKey& privateKey() {
  static const crypto::X25519PrivateKey key(Bytes(32, 0x11));
  return key;
}

// Builds a minimal configuration, an identifier and a protocol naming the provider. The reference
// "ref" names no keychain item, which is enough for tests that never read the secret.
VPNTunnelConfiguration configurationFor(std::string provider, std::string identifier) {
  VPNTunnelConfiguration c;
  c.identifier = std::move(identifier);
  c.protocol = VPNTunnelProtocol{.providerBundleIdentifier = std::move(provider),
                                 .passwordReference = toBytes("ref")};
  return c;
}

// The real file keychain, remembering which references it handed out.
class RecordingKeychain : public FileKeychain {
 public:
  using FileKeychain::FileKeychain;
  // Only successful adds are recorded, in the order they were made.
  AddResult add(const Item& item) override {
    auto result = FileKeychain::add(item);
    if (result.status == ok) added.push_back(result.reference);
    return result;
  }
  // An item counts as present while its attributes can still be read.
  bool exists(ByteView reference) { return attributes(reference).status == ok; }

  std::vector<Bytes> added;
};

// The system's side as a script: saved configurations, their states, and provider answers the
// test hands out when it likes.
class ScriptedSystem : public VPNTunnelSystem {
 public:
  // Counts total loads and loads running at once; the counts are updated outside the mutex, hence
  // the atomics.
  std::vector<VPNTunnelConfiguration> loadAll() override {
    int inFlight = ++loadsInFlight;
    maxLoadsInFlight = std::max(maxLoadsInFlight.load(), inFlight);
    ++loads;
    // With holdLoads set, the load stays in flight until the test fulfils the promise behind
    // loadGate.
    if (holdLoads) loadGate.wait();
    --loadsInFlight;
    // The lock is taken only after the wait, so a held load does not block the other system calls.
    std::lock_guard lock(mutex);
    return saved;
  }
  // failSave throws before anything changes, so saved stays as it was. An empty identifier is
  // assigned "id-1", "id-2" and so on, and written back into the caller's configuration.
  void save(VPNTunnelConfiguration& configuration) override {
    std::lock_guard lock(mutex);
    if (failSave) throw std::runtime_error("preferences refused");
    if (configuration.identifier.empty()) configuration.identifier = "id-" + std::to_string(++ids);
    // Saving under an existing identifier replaces that entry instead of adding a second one.
    std::erase_if(saved, [&](const auto& c) { return c.identifier == configuration.identifier; });
    saved.push_back(configuration);
  }
  // Returns the current copy of the saved configuration, or throws unavailable when none has that
  // identifier.
  VPNTunnelConfiguration reload(const std::string& identifier) override {
    std::lock_guard lock(mutex);
    for (auto& c : saved) {
      if (c.identifier == identifier) return c;
    }
    throw VPNError::unavailable();
  }
  // Identifiers with no recorded state count as disconnected.
  VPNConnectionStatus status(const std::string& identifier) override {
    std::lock_guard lock(mutex);
    auto it = states.find(identifier);
    return it == states.end() ? VPNConnectionStatus::disconnected : it->second;
  }
  void start(const VPNTunnelConfiguration& configuration) override {
    std::lock_guard lock(mutex);
    started.push_back(configuration.identifier);
    states[configuration.identifier] = VPNConnectionStatus::connected;
  }
  void stop(const std::string& identifier) override {
    std::lock_guard lock(mutex);
    stopped.push_back(identifier);
    states[identifier] = VPNConnectionStatus::disconnected;
  }
  // The first message byte is always recorded, even when sending fails. When answer is set, the
  // reply runs at once under the lock; otherwise it is parked in pending and waitForPending is
  // woken.
  bool sendProviderMessage(const std::string&, ByteView message, ProviderReply reply) override {
    std::lock_guard lock(mutex);
    messages.push_back(message[0]);
    if (sendFails) return false;
    if (answer) {
      reply(*answer);
    } else {
      pending = std::move(reply);
      sent.notify_all();
    }
    return true;
  }
  // Blocks until a reply is parked and takes it out, so the next wait needs a new message.
  ProviderReply waitForPending() {
    std::unique_lock lock(mutex);
    sent.wait(lock, [&] { return pending != nullptr; });
    return std::exchange(pending, nullptr);
  }

  std::mutex mutex;
  std::condition_variable sent;
  std::vector<VPNTunnelConfiguration> saved;
  std::map<std::string, VPNConnectionStatus> states;
  std::vector<std::string> started, stopped;
  std::vector<std::uint8_t> messages;
  // The outer optional decides whether to answer at once; an inner nullopt is a reply that carries
  // no data.
  std::optional<std::optional<Bytes>> answer;  // answered at once when set
  ProviderReply pending;
  bool sendFails = false;
  bool failSave = false;
  int ids = 0;
  // maxLoadsInFlight stays at 1 as long as no two loads ever overlap.
  std::atomic<int> loads{0}, loadsInFlight{0}, maxLoadsInFlight{0};
  bool holdLoads = false;
  std::shared_future<void> loadGate;
};

class VPNTunnelControllerTest : public ::testing::Test {
 protected:
  // The provider defaults to the application's own provider.
  std::unique_ptr<VPNTunnelController> make(std::string provider = kProvider) {
    return std::make_unique<VPNTunnelController>(
        VPNTunnelController::Options{.providerIdentifier = std::move(provider),
                                     .accessGroup = kGroup,
                                     .applicationIdentifier = kApplication,
                                     .system = system,
                                     .keychain = keychain,
                                     .timerQueue = timers});
  }
  // Reads the stored secret back through a new VPNSecretStore on the same keychain.
  std::string secretOf(const VPNTunnelConfiguration& c) {
    return VPNSecretStore(keychain).load(c.protocol->passwordReference);
  }

  // Members are built in declaration order, and the keychain path below needs the temporary home's
  // root.
  test::TempHome home;
  // Time advances only when a test calls advance, so query limits fire on demand.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime runtime{{.threads = 2, .clock = clock}};
  // The controller runs its query time limits on this queue.
  std::shared_ptr<SerialQueue> timers = runtime.makeQueue("test.vpn.timers");
  std::shared_ptr<ScriptedSystem> system = std::make_shared<ScriptedSystem>();
  std::shared_ptr<RecordingKeychain> keychain =
      std::make_shared<RecordingKeychain>(home.root() / "keychain.json");
};

// Only the application's exact provider with a non-empty group is accepted; another suffix,
// another prefix, an empty group or an empty application is refused.
TEST_F(VPNTunnelControllerTest, ConstructionNeedsTheApplicationsProviderAndAGroup) {
  struct Case {
    std::string provider, group, application;
    bool accepted;
  } cases[] = {
      {kProvider, kGroup, kApplication, true},
      {"com.tamsovern.ombrel.client.vpn2", kGroup, kApplication, false},
      {"com.tamsovern.ombrel.vpn", kGroup, kApplication, false},
      {kProvider, "", kApplication, false},
      {".vpn", kGroup, "", false},
  };
  for (const auto& c : cases) {
    auto error = vpnErrorOf([&] {
      // Positional initialization in the order of Options' fields.
      VPNTunnelController({c.provider, c.group, c.application, system, keychain, timers});
    });
    EXPECT_EQ(error, c.accepted ? std::nullopt : std::optional(kInvalid)) << c.provider;
  }
  EXPECT_EQ(vpnErrorOf([&] {
              // A null system is refused as well.
              VPNTunnelController({kProvider, kGroup, kApplication, nullptr, keychain, timers});
            }),
            kInvalid);
}

// prepare fills the protocol with this reference and leaves disconnectOnSleep and
// includeAllNetworks off. It refuses an empty reference or a provider that does not match the
// application. The description depends on the provider, and the lab provider gets its own name.
TEST_F(VPNTunnelControllerTest, ProfileAndDescription) {
  auto protocol = VPNTunnelProfile::prepare(kApplication, kProvider, toBytes("r"));
  EXPECT_EQ(protocol.providerBundleIdentifier, kProvider);
  EXPECT_EQ(protocol.serverAddress, "Corvane paired peer");
  EXPECT_EQ(protocol.passwordReference, toBytes("r"));
  EXPECT_FALSE(protocol.disconnectOnSleep);
  EXPECT_FALSE(protocol.includeAllNetworks);
  EXPECT_EQ(vpnErrorOf([] { VPNTunnelProfile::prepare(kApplication, kProvider, {}); }), kInvalid);
  EXPECT_EQ(vpnErrorOf([] { VPNTunnelProfile::prepare(kApplication, "x.vpn", toBytes("r")); }),
            kInvalid);
  EXPECT_EQ(VPNTunnelProfile::description("com.tamsovern.labvpn.vpn"), "Corvane VPN Lab");
  EXPECT_EQ(VPNTunnelProfile::description(kProvider), "Corvane VPN");
}

// Before any load the status is invalid. A successful load is done once and kept, and
// configurations of other providers are ignored. Two configurations for this provider are refused
// on every call, and because a failed load is not kept, each call loads again, taking the count
// from 1 to 3.
TEST_F(VPNTunnelControllerTest, ReloadReadsOnceAndRefusesTwoConfigurationsForTheProvider) {
  system->saved = {configurationFor("other.vpn", "a"), configurationFor(kProvider, "b")};
  auto controller = make();
  EXPECT_EQ(controller->status(), VPNConnectionStatus::invalid);
  controller->reload();
  controller->reload();
  EXPECT_EQ(system->loads, 1);
  EXPECT_TRUE(controller->hasConfiguration());
  EXPECT_EQ(controller->status(), VPNConnectionStatus::disconnected);

  system->saved.push_back(configurationFor(kProvider, "c"));
  auto second = make();
  EXPECT_EQ(vpnErrorOf([&] { second->reload(); }), kInvalid);
  EXPECT_EQ(vpnErrorOf([&] { second->reload(); }), kInvalid);
  EXPECT_EQ(system->loads, 3) << "a failed load leaves the controller unloaded";
  EXPECT_FALSE(second->hasConfiguration());
}

// Runs once with one configuration and once with two; both callers must get the same outcome.
// After a failed shared load, a second caller that arrives late may start a load of its own, so
// the load count is checked only for the success case.
TEST_F(VPNTunnelControllerTest, ConcurrentReloadsShareOneLoadAndItsOutcome) {
  for (bool twoConfigurations : {false, true}) {
    SCOPED_TRACE(twoConfigurations);
    system->saved = {configurationFor(kProvider, "a")};
    if (twoConfigurations) system->saved.push_back(configurationFor(kProvider, "b"));
    // maxLoadsInFlight is not reset, since it must stay 1 across both runs.
    system->loads = 0;
    std::promise<void> gate;
    system->loadGate = gate.get_future().share();
    system->holdLoads = true;
    auto controller = make();
    auto outcome = [&] {
      return std::async(std::launch::async,
                        [&] { return vpnErrorOf([&] { controller->reload(); }); });
    };
    auto first = outcome();
    while (system->loads == 0) std::this_thread::yield();
    auto second = outcome();
    // The second caller gets a moment to join; arriving late is fine for the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Releases the held load.
    gate.set_value();
    auto expected = twoConfigurations ? std::optional(kInvalid) : std::nullopt;
    EXPECT_EQ(first.get(), expected);
    EXPECT_EQ(second.get(), expected);
    EXPECT_EQ(system->maxLoadsInFlight, 1);
    if (!twoConfigurations) {
      EXPECT_EQ(system->loads, 1);
    }
    // Reset for the next run, which sets it again.
    system->holdLoads = false;
  }
}

TEST_F(VPNTunnelControllerTest, PrepareSavesTheConfigurationAndReplacesItsSecret) {
  auto controller = make("com.tamsovern.ombrel.client.vpn");
  // Saves one configuration whose password reference points to a new keychain item.
  controller->prepareTest(plan(), privateKey(), 51820);
  ASSERT_EQ(system->saved.size(), 1u);
  auto first = system->saved.front();
  EXPECT_EQ(first.localizedDescription, "Corvane VPN");
  EXPECT_TRUE(first.enabled);
  EXPECT_FALSE(first.onDemandEnabled);
  // The provider is given the access group under which it writes the lab note.
  EXPECT_EQ(first.protocol->providerConfiguration,
            (std::map<std::string, std::string>{{"labDiagnosticAccessGroup", kGroup}}));
  // The stored secret is exactly the tunnel's encoded JSON.
  EXPECT_EQ(secretOf(first), VPNStoredTunnel(plan(), privateKey(), 51820).encodedSecret());

  // A second prepare rewrites the same configuration, removes the old secret and keeps only the
  // new one.
  controller->prepareTest(plan(), privateKey(), 51821);
  ASSERT_EQ(system->saved.size(), 1u) << "the held configuration is rewritten";
  auto second = system->saved.front();
  EXPECT_EQ(second.identifier, first.identifier);
  EXPECT_FALSE(keychain->exists(first.protocol->passwordReference));
  EXPECT_TRUE(keychain->exists(second.protocol->passwordReference));
}

TEST_F(VPNTunnelControllerTest, AFailedPreparationLeavesTheSavedConfigurationAndSecrets) {
  auto controller = make();
  controller->prepareTest(plan(), privateKey(), 51820);
  auto saved = system->saved;

  system->failSave = true;
  // When the system refuses the save, the new secret, the second recorded add, is removed, and the
  // saved configuration and the earlier secret stay.
  EXPECT_THROW(controller->prepareTest(plan(), privateKey(), 51821), std::runtime_error);
  EXPECT_EQ(system->saved, saved);
  ASSERT_EQ(keychain->added.size(), 2u);
  EXPECT_TRUE(keychain->exists(keychain->added[0]));
  EXPECT_FALSE(keychain->exists(keychain->added[1])) << "the new secret is removed";
  EXPECT_EQ(controller->status(), VPNConnectionStatus::disconnected);

  system->failSave = false;
  for (auto live : {VPNConnectionStatus::connecting, VPNConnectionStatus::connected,
                    VPNConnectionStatus::reasserting, VPNConnectionStatus::disconnecting}) {
    // Every live state refuses preparation as unavailable before any secret is written.
    system->states[saved.front().identifier] = live;
    EXPECT_EQ(vpnErrorOf([&] { controller->prepareTest(plan(), privateKey(), 51822); }),
              kUnavailable)
        << describe(live);
  }
  EXPECT_EQ(keychain->added.size(), 2u) << "nothing written under a live tunnel";
  EXPECT_EQ(system->saved, saved);
  // In the invalid state preparation goes on to validation, where listen port 0 is refused before
  // any keychain add.
  system->states[saved.front().identifier] = VPNConnectionStatus::invalid;
  EXPECT_EQ(vpnErrorOf([&] { controller->prepareTest(plan(), privateKey(), 0); }), kInvalid);
  EXPECT_EQ(keychain->added.size(), 2u);
}

TEST_F(VPNTunnelControllerTest, StartNeedsAHeldConfigurationForThisProviderWithoutAllNetworks) {
  auto controller = make();
  // Starting without a held configuration is unavailable, and stopping then sends nothing.
  EXPECT_EQ(vpnErrorOf([&] { controller->startTest(); }), kUnavailable);
  controller->stopTest();
  EXPECT_TRUE(system->stopped.empty());

  controller->prepareTest(plan(), privateKey(), 51820);
  auto id = system->saved.front().identifier;
  // start sees edits made only in the system's saved list; includeAllNetworks or another provider
  // is refused, and nothing is started or stopped.
  system->saved.front().protocol->includeAllNetworks = true;
  EXPECT_EQ(vpnErrorOf([&] { controller->startTest(); }), kInvalid);
  system->saved.front().protocol->includeAllNetworks = false;
  system->saved.front().protocol->providerBundleIdentifier = "other.vpn";
  EXPECT_EQ(vpnErrorOf([&] { controller->startTest(); }), kInvalid);
  EXPECT_TRUE(system->started.empty());
  controller->stopTest();
  EXPECT_TRUE(system->stopped.empty()) << "another provider's tunnel is not stopped";

  system->saved.front().protocol->providerBundleIdentifier = kProvider;
  controller->startTest();
  EXPECT_EQ(system->started, std::vector<std::string>{id});
  // The status comes from the scripted state that start set.
  EXPECT_EQ(controller->status(), VPNConnectionStatus::connected);
  controller->stopTest();
  EXPECT_EQ(system->stopped, std::vector<std::string>{id});
}

// Queries are unavailable without a configuration or when not connected, and no message is sent in
// those cases. An answer must be non-empty UTF-8 text below 128 bytes: 127 bytes and a two-byte
// UTF-8 character pass; 128 bytes, empty, no data or invalid UTF-8 fail.
TEST_F(VPNTunnelControllerTest, ProviderAnswersMustBeShortUTF8Text) {
  auto controller = make();
  EXPECT_EQ(vpnErrorOf([&] { controller->runtimeSummary(); }), kUnavailable);
  controller->prepareTest(plan(), privateKey(), 51820);
  EXPECT_EQ(vpnErrorOf([&] { controller->runtimeSummary(); }), kUnavailable) << "not connected";
  EXPECT_TRUE(system->messages.empty());
  controller->startTest();

  struct Case {
    std::optional<Bytes> answer;
    bool accepted;
  } cases[] = {
      {toBytes("wg ombrel0 up"), true},
      {Bytes(127, 'a'), true},
      {Bytes(128, 'a'), false},
      {Bytes{}, false},
      {std::nullopt, false},
      {Bytes{0xC3, 0x28}, false},
      {toBytes("r\xC3\xA9sum\xC3\xA9"), true},
  };
  for (const auto& c : cases) {
    system->answer = c.answer;
    for (auto query :
         {&VPNTunnelController::runtimeSummary, &VPNTunnelController::discoverEndpoint}) {
      std::string text;
      // Calls each query through its member pointer.
      auto error = vpnErrorOf([&] { text = (controller.get()->*query)(); });
      EXPECT_EQ(error, c.accepted ? std::nullopt : std::optional(kUnavailable))
          << (c.answer ? c.answer->size() : 0);
      if (c.accepted) {
        EXPECT_EQ(toBytes(text), *c.answer);
      }
    }
  }
  // Two messages per case; the first bytes show that runtimeSummary sends 0x00 and
  // discoverEndpoint sends 0x01.
  EXPECT_EQ(system->messages.size(), 2 * std::size(cases));
  EXPECT_EQ(system->messages[0], 0x00);
  EXPECT_EQ(system->messages[1], 0x01);

  system->sendFails = true;
  // A message that cannot be sent is unavailable.
  EXPECT_EQ(vpnErrorOf([&] { controller->discoverEndpoint(); }), kUnavailable);
}

// runtimeSummary waits up to 3 clock units and discoverEndpoint up to 8.
TEST_F(VPNTunnelControllerTest, EachQueryWaitsForItsLimitAndALateAnswerChangesNothing) {
  auto controller = make();
  controller->prepareTest(plan(), privateKey(), 51820);
  controller->startTest();
  struct Case {
    std::string (VPNTunnelController::*query)();
    double limit;
  } cases[] = {{&VPNTunnelController::runtimeSummary, 3},
               {&VPNTunnelController::discoverEndpoint, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // Answered just before the limit: the answer counts.
    auto early = std::async(std::launch::async, [&] { return (controller.get()->*c.query)(); });
    // Returns once the query's message has been sent and its reply parked.
    auto reply = system->waitForPending();
    // Moves the clock to just under the limit, for example 2.9 for runtimeSummary.
    clock->advance(c.limit - 0.1);
    reply(toBytes("203.0.113.5:51820"));
    EXPECT_EQ(early.get(), "203.0.113.5:51820");
    clock->advance(1);  // the withdrawn limit fires nothing

    // The limit passes first: unavailable, and the answer after it is dropped.
    auto late = std::async(std::launch::async,
                           [&] { return vpnErrorOf([&] { (controller.get()->*c.query)(); }); });
    reply = system->waitForPending();
    // Reaching the limit exactly ends the wait as unavailable.
    clock->advance(c.limit);
    EXPECT_EQ(late.get(), kUnavailable);
    // Replies after the limit, even repeated ones, must be ignored.
    reply(toBytes("too late"));
    reply(toBytes("twice"));
  }
}

}  // namespace
}  // namespace ombrel
