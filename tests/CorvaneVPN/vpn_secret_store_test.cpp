/*
 * Exercises VPNSecretStore, the keychains behind it and the lab diagnostics note. Each
 * parameterized test runs once against a FileKeychain in a temporary home and once against a
 * Secret Service keychain, and the second run is skipped when no private service is available.
 * Tests call the store's save, load, remove and ownerKey, then read the raw keychain items to
 * check where the data landed and in what form. A static initializer turns the binary into a child
 * process when an environment variable is set, so one test can spawn copies of itself that race to
 * create the same owner key. Plain FileKeychain tests cover file permissions, damaged store files
 * and malformed owner items.
 */
#include "CorvaneVPN/vpn_secret_store.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "CorvaneVPN/vpn_error.h"
#include "CorvaneVPN/vpn_lab_diagnostics.h"
#include "OmbrelKit/crypto/random.h"
#include "private_secret_service.h"
#include "support/temp_home.h"
#include "vpn_fixture.h"

namespace ombrel {
namespace {

using testing::vpnErrorOf;

// Most refusals in these tests are expected to throw this error kind.
constexpr auto kInvalid = VPNError::Kind::invalidConfiguration;

// Returns the whole VPNError that f throws, or nullopt when f returns normally; other exception
// types propagate to the test. Keeping the whole error lets a test compare it with
// VPNError::keychainFailure(status), not just with a kind.
std::optional<VPNError> errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const VPNError& error) {
    return error;
  }
  return std::nullopt;
}

// Child mode of this binary, for the test of processes racing to create the owner key: with
// OMBREL_OWNER_KEY_CHILD set to "file:<path>" or "secret-service", the process waits for its
// stdin to close (all children start together), asks for the owner key of identity 32 x 0x5A in
// the access group OMBREL_OWNER_KEY_GROUP, prints its public key in hex and exits before any test
// runs.
const bool childMode = [] {
  // Without the variable the initializer yields false and the binary runs its tests as usual.
  const char* mode = std::getenv("OMBREL_OWNER_KEY_CHILD");
  if (!mode) return false;
  // Reading stdin to end of file blocks until every copy of the gate pipe's write end is closed.
  // The parent closes its copy only after spawning all children, so they all start the race
  // together; the text read is discarded.
  std::string ignored((std::istreambuf_iterator<char>(std::cin)), {});
  try {
    const std::string text = mode;
    std::shared_ptr<VPNKeychain> keychain;
    if (text.starts_with("file:")) {
      // substr(5) drops the five-character "file:" prefix, so "file:/tmp/h/keychain.json" opens
      // "/tmp/h/keychain.json".
      keychain = std::make_shared<FileKeychain>(text.substr(5));
    } else {
      // Any mode without the "file:" prefix connects to the Secret Service, with a 20-second
      // limit.
      keychain = SecretServiceKeychain::connect(std::chrono::seconds(20));
    }
    const char* group = std::getenv("OMBREL_OWNER_KEY_GROUP");
    // An unset group becomes the empty string, which ownerKey refuses with invalidConfiguration.
    // The child then prints an error line and exits with 1.
    const auto key = VPNSecretStore(keychain).ownerKey(Bytes(32, 0x5A), group ? group : "");
    std::printf("%s\n", hexString(key.publicKey()).c_str());
    // _Exit ends the process at once without flushing stdio or running static destructors, so
    // stdout is flushed first or the parent would read nothing.
    std::fflush(stdout);
    std::_Exit(0);
  } catch (const std::exception& error) {
    // The parent reads only the first line, so this text becomes its failure message.
    std::printf("error %s\n", error.what());
    std::fflush(stdout);
    std::_Exit(1);
  }
}();

// Selects the keychain a parameterized test runs against.
enum class Store { file, secretService };

// Gives readable test-name suffixes, such as Keychains/VPNSecretStoreTest.KeychainStatuses/File.
std::string storeName(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::file ? "File" : "SecretService";
}

// Every test runs against both keychains: the file store in a temporary home, and the real
// Secret Service of a private gnome-keyring. Each test uses an access group of its own, since
// the keyring lives as long as the test process.
class VPNSecretStoreTest : public ::testing::TestWithParam<Store> {
 protected:
  // The TempHome must exist before FileKeychain::defaultPath() is evaluated, so that the path
  // resolves inside the temporary home.
  void SetUp() override {
    if (GetParam() == Store::file) {
      home_.emplace();
      keychain_ = std::make_shared<FileKeychain>(FileKeychain::defaultPath());
    } else {
      // GTEST_SKIP in SetUp marks the test skipped, and its body does not run.
      if (!test::PrivateSecretService::shared()) {
        GTEST_SKIP() << "no private Secret Service: " << test::PrivateSecretService::why();
      }
      keychain_ = SecretServiceKeychain::connect(std::chrono::seconds(20));
      // A null connection stops the test here, before the body runs.
      ASSERT_TRUE(keychain_);
    }
    // A random group per test keeps earlier tests' items in the shared keyring out of this test's
    // lookups.
    group_ = "group-" + crypto::randomUUIDString();
  }

  // The child-mode argument that opens the same store.
  std::string childMode() const {
    // The static_cast below is valid only in the file run, where SetUp created a FileKeychain.
    if (GetParam() == Store::secretService) return "secret-service";
    return "file:" + static_cast<FileKeychain&>(*keychain_).path().string();
  }

  // Plants a raw item under the given service and a fresh random account in the test's group,
  // bypassing VPNSecretStore, so a test can hold references to other services' items. An add that
  // fails records a non-fatal failure and still returns the result's reference.
  Bytes addItem(std::string_view service, ByteView value) {
    auto result = keychain_->add({std::string(service), crypto::randomUUIDString(), group_,
                                  Bytes(value.begin(), value.end())});
    EXPECT_EQ(result.status, VPNKeychain::ok);
    return result.reference;
  }

  // Engaged only in the file run; the Secret Service run needs no temporary home.
  std::optional<test::TempHome> home_;
  std::shared_ptr<VPNKeychain> keychain_;
  std::string group_;
};

TEST_P(VPNSecretStoreTest, SavesLoadsAndRemovesConfigurations) {
  VPNSecretStore store(keychain_);
  // A secret of exactly maxSecretSize bytes must be accepted, so the size limit is inclusive.
  const std::string largest(VPNSecretStore::maxSecretSize, 'x');
  const Bytes reference = store.save(largest, group_);
  EXPECT_FALSE(reference.empty());
  // Every reference handed out must fit within maxReferenceSize, the limit that load enforces.
  EXPECT_LE(reference.size(), VPNSecretStore::maxReferenceSize);
  EXPECT_EQ(store.load(reference), largest);

  // Each save is an item of its own.
  const Bytes other = store.save("{\"other\":1}", group_);
  EXPECT_NE(other, reference);
  EXPECT_EQ(store.load(other), "{\"other\":1}");

  // Once removed, a load reports a keychain failure carrying itemNotFound, not
  // invalidConfiguration.
  store.remove(reference);
  EXPECT_EQ(errorOf([&] { store.load(reference); }),
            VPNError::keychainFailure(VPNKeychain::itemNotFound));
  // Deleting what is already gone counts as done.
  EXPECT_EQ(errorOf([&] { store.remove(reference); }), std::nullopt);
  // Removing one item leaves the other one readable.
  EXPECT_EQ(store.load(other), "{\"other\":1}");
}

// Each refused call must throw invalidConfiguration; the checks below show that the refused
// deletes changed nothing.
TEST_P(VPNSecretStoreTest, RefusesBadSecretsAndReferences) {
  VPNSecretStore store(keychain_);
  // Items under the owner-key service and the lab diagnostics service must never be read or
  // deleted through a configuration reference.
  const Bytes ownerItem = addItem(VPNSecretStore::ownerService, Bytes(32, 1));
  const Bytes labItem = addItem(VPNLabDiagnostics::service, toBytes("note"));
  // Each entry pairs a label, printed when its check fails, with the call expected to be refused.
  const struct {
    const char* name;
    std::function<void()> call;
  } refused[] = {
      {"secret of 16,385 bytes",
       [&] { store.save(std::string(VPNSecretStore::maxSecretSize + 1, 'x'), group_); }},
      {"empty access group", [&] { store.save("{}", ""); }},
      {"secret not UTF-8", [&] { store.save("\xc3\x28", group_); }},
      {"load empty reference", [&] { store.load({}); }},
      {"load reference over 4,096 bytes",
       [&] { store.load(Bytes(VPNSecretStore::maxReferenceSize + 1, 'a')); }},
      {"load owner key", [&] { store.load(ownerItem); }},
      {"load lab note", [&] { store.load(labItem); }},
      {"delete empty reference", [&] { store.remove({}); }},
      {"delete owner key", [&] { store.remove(ownerItem); }},
      {"delete lab note", [&] { store.remove(labItem); }},
  };
  // Each call runs on its own, so one refusal cannot hide another.
  for (const auto& [name, call] : refused) {
    EXPECT_EQ(vpnErrorOf(call), kInvalid) << name;
  }
  // The refused deletes left the other services' items alone.
  EXPECT_EQ(keychain_->data(ownerItem).data, Bytes(32, 1));
  EXPECT_EQ(keychain_->data(labItem).data, toBytes("note"));
  // A reference this keychain never handed out names no item.
  EXPECT_EQ(errorOf([&] { store.load(toBytes("ss:0123")); }),
            VPNError::keychainFailure(VPNKeychain::itemNotFound));
}

// The same identity and group must give the same key, even from a new store instance, which shows
// the key comes from the keychain. A different identity or group must give a different key.
TEST_P(VPNSecretStoreTest, OwnerKeyIsOnePerIdentity) {
  VPNSecretStore store(keychain_);
  const Bytes identity(32, 0x21);
  const auto first = store.ownerKey(identity, group_);
  EXPECT_EQ(store.ownerKey(identity, group_).publicKey(), first.publicKey());
  EXPECT_EQ(VPNSecretStore(keychain_).ownerKey(identity, group_).publicKey(), first.publicKey());
  EXPECT_NE(store.ownerKey(Bytes(32, 0x22), group_).publicKey(), first.publicKey());
  EXPECT_NE(store.ownerKey(identity, group_ + "-other").publicKey(), first.publicKey());

  // Stored under the hex SHA-256 of the identity, as the 32 raw bytes.
  const std::string account = VPNSecretStore::ownerAccount(identity);
  EXPECT_EQ(account, "de1349c105ffe29ab10b68492986aa6c081672d045b02d474570fbf5bda3a40d");
  // The raw lookup by service, account and group must find the item whose data is the private
  // key's raw representation.
  const auto stored = keychain_->find(VPNSecretStore::ownerService, account, group_);
  ASSERT_EQ(stored.status, VPNKeychain::ok);
  EXPECT_EQ(stored.data, first.rawRepresentation());

  // Identities of 31, 33 and 0 bytes are refused; only 32-byte identities are accepted. The size
  // labels each failure.
  for (const Bytes& bad : {Bytes(31, 0x21), Bytes(33, 0x21), Bytes{}}) {
    EXPECT_EQ(vpnErrorOf([&] { store.ownerKey(bad, group_); }), kInvalid) << bad.size();
  }
  // An empty group is refused even with a valid identity.
  EXPECT_EQ(vpnErrorOf([&] { store.ownerKey(identity, ""); }), kInvalid);
}

// A keychain whose first lookup misses because another caller stores the owner key just then:
// the add that follows meets a duplicate, and the stored key must win.
class LateLookupKeychain : public VPNKeychain {
 public:
  // Forwards every call to the real keychain except the first find.
  LateLookupKeychain(std::shared_ptr<VPNKeychain> real, std::function<void()> competitor)
      : real_(std::move(real)), competitor_(std::move(competitor)) {}
  AddResult add(const Item& item) override { return real_->add(item); }
  AttributesResult attributes(ByteView reference) override { return real_->attributes(reference); }
  DataResult data(ByteView reference) override { return real_->data(reference); }
  int remove(ByteView reference) override { return real_->remove(reference); }
  DataResult find(std::string_view service, std::string_view account,
                  std::string_view group) override {
    // The first find runs the competitor and then reports itemNotFound, although the competitor
    // has just stored a key. std::exchange clears the competitor, so it runs once and later finds
    // forward normally.
    if (competitor_) {
      std::exchange(competitor_, nullptr)();
      return {itemNotFound, {}};
    }
    return real_->find(service, account, group);
  }
  int update(std::string_view service, std::string_view account, std::string_view group,
             ByteView value) override {
    return real_->update(service, account, group, value);
  }
  std::string name() const override { return real_->name(); }

 private:
  // The keychain that holds the items; the competitor also writes to it directly.
  std::shared_ptr<VPNKeychain> real_;
  // Empty after the first find.
  std::function<void()> competitor_;
};

// The store's first lookup misses, so its add meets the key the competitor stored; ownerKey must
// return that stored key, not the one it generated.
TEST_P(VPNSecretStoreTest, OwnerKeyCreatedConcurrentlyIsTheStoredOne) {
  const Bytes identity(32, 0x31);
  std::optional<crypto::X25519PrivateKey> theirs;
  auto racing = std::make_shared<LateLookupKeychain>(
      keychain_, [&] { theirs = VPNSecretStore(keychain_).ownerKey(identity, group_); });
  const auto mine = VPNSecretStore(racing).ownerKey(identity, group_);
  // A set value shows that the competitor ran during the lookup.
  ASSERT_TRUE(theirs);
  EXPECT_EQ(mine.publicKey(), theirs->publicKey());
  // The keychain still holds the same key afterwards.
  EXPECT_EQ(VPNSecretStore(keychain_).ownerKey(identity, group_).publicKey(), mine.publicKey());
}

TEST_P(VPNSecretStoreTest, ProcessesRacingForTheOwnerKeyGetTheSameOne) {
  // Six processes spawned from this binary race to create one owner key.
  constexpr int kChildren = 6;
  // The children get the read end as stdin; closing the parent's write end releases them all at
  // once.
  int gate[2];
  // O_CLOEXEC keeps children from inheriting stray pipe ends, while dup2 clears the flag on the
  // copies made as stdin and stdout. A child holding a write end of the gate would never see end
  // of file.
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  ::setenv("OMBREL_OWNER_KEY_CHILD", childMode().c_str(), 1);
  ::setenv("OMBREL_OWNER_KEY_GROUP", group_.c_str(), 1);
  // The child's pid, plus a stream over the read end of its stdout pipe.
  struct Child {
    pid_t pid;
    FILE* output;
  };
  std::vector<Child> children;
  for (int i = 0; i < kChildren; ++i) {
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the gate's read end becomes stdin (0) and the output pipe's write end becomes
    // stdout (1).
    posix_spawn_file_actions_adddup2(&actions, gate[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // /proc/self/exe re-runs this same test binary, whose child-mode initializer takes over before
    // any test.
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    // environ carries the two variables just set into each child.
    ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    // The parent's copy of the write end is closed just before this line, so fgets sees end of
    // file once the child exits.
    children.push_back({pid, ::fdopen(output[0], "r")});
  }
  ::unsetenv("OMBREL_OWNER_KEY_CHILD");
  ::unsetenv("OMBREL_OWNER_KEY_GROUP");
  ::close(gate[0]);
  ::close(gate[1]);  // all children go

  std::vector<std::string> keys;
  // Children are read in spawn order. Each first line is either a hex key with its newline or an
  // "error" message.
  for (auto& child : children) {
    char line[256] = {};
    // A child that printed nothing leaves an empty line, which fails the comparison below.
    if (!std::fgets(line, sizeof line, child.output)) line[0] = 0;
    std::fclose(child.output);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // Any non-zero exit or signal fails here, with the child's line as the message.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
    keys.emplace_back(line);
  }
  // The key is fetched only after all children finish. Each child's line must equal its hex
  // followed by the newline that printf wrote.
  const auto stored = VPNSecretStore(keychain_).ownerKey(Bytes(32, 0x5A), group_);
  for (const auto& key : keys) EXPECT_EQ(key, hexString(stored.publicKey()) + "\n");
}

// Each step records a note into a group, then reads group_. An oversized first note leaves no
// note; "started" is stored; the longest allowed note replaces it. An oversized or non-UTF-8 note,
// or one recorded with an empty group, keeps the longest note. An empty text is stored as an empty
// note, not as none.
TEST_P(VPNSecretStoreTest, LabNoteKeepsOnlyShortText) {
  // No note exists until one is recorded.
  EXPECT_EQ(VPNLabDiagnostics::read(*keychain_, group_), std::nullopt);

  const std::string longest(VPNLabDiagnostics::maxNoteSize, 'n');
  const struct {
    std::string text;
    std::string group;
    std::optional<std::string> expected;
  } steps[] = {
      {std::string(VPNLabDiagnostics::maxNoteSize + 1, 'n'), group_, std::nullopt},
      {"started", group_, "started"},
      {longest, group_, longest},  // updates the existing note
      {std::string(VPNLabDiagnostics::maxNoteSize + 1, 'm'), group_, longest},
      {"\xff not UTF-8", group_, longest},
      {"elsewhere", "", longest},
      {"", group_, ""},
  };
  // The message is the text size, which tells apart the steps whose texts are long.
  for (const auto& step : steps) {
    VPNLabDiagnostics::record(*keychain_, step.text, step.group);
    EXPECT_EQ(VPNLabDiagnostics::read(*keychain_, group_), step.expected) << step.text.size();
  }
  // Reading with an empty group finds no note.
  EXPECT_EQ(VPNLabDiagnostics::read(*keychain_, ""), std::nullopt);

  // An oversized note written by something else reads as none.
  keychain_->update(VPNLabDiagnostics::service, VPNLabDiagnostics::account, group_,
                    Bytes(VPNLabDiagnostics::maxNoteSize + 1, 'x'));
  // The size limit is also enforced on read, not only on record.
  EXPECT_EQ(VPNLabDiagnostics::read(*keychain_, group_), std::nullopt);
}

// Drives the keychain interface directly, with no VPNSecretStore in between.
TEST_P(VPNSecretStoreTest, KeychainStatuses) {
  const VPNKeychain::Item item{"svc", "acct", group_, toBytes("one")};
  const auto added = keychain_->add(item);
  ASSERT_EQ(added.status, VPNKeychain::ok);
  // The same service, account and group a second time is refused as duplicateItem.
  EXPECT_EQ(keychain_->add(item).status, VPNKeychain::duplicateItem);
  // Items that differ only in their group are distinct.
  EXPECT_EQ(keychain_->add({"svc", "acct", group_ + "x", {}}).status, VPNKeychain::ok);
  // Names the store cannot hold are refused, not mangled into another item's name.
  EXPECT_EQ(keychain_->add({"svc", "acct", group_ + "\xff", {}}).status,
            VPNKeychain::invalidParameter);

  // The attributes come back exactly as they were given to add.
  const auto attributes = keychain_->attributes(added.reference);
  ASSERT_EQ(attributes.status, VPNKeychain::ok);
  EXPECT_EQ(attributes.attributes.service, "svc");
  EXPECT_EQ(attributes.attributes.account, "acct");
  EXPECT_EQ(attributes.attributes.accessGroup, group_);

  // update finds the item by service, account and group, and the new data is visible through the
  // original reference.
  EXPECT_EQ(keychain_->update("svc", "acct", group_, toBytes("two")), VPNKeychain::ok);
  EXPECT_EQ(keychain_->data(added.reference).data, toBytes("two"));
  // update does not create a missing item.
  EXPECT_EQ(keychain_->update("svc", "other", group_, toBytes("x")), VPNKeychain::itemNotFound);
  EXPECT_EQ(keychain_->find("svc", "other", group_).status, VPNKeychain::itemNotFound);

  // A second remove, and any lookup after the removal, reports itemNotFound.
  EXPECT_EQ(keychain_->remove(added.reference), VPNKeychain::ok);
  EXPECT_EQ(keychain_->remove(added.reference), VPNKeychain::itemNotFound);
  EXPECT_EQ(keychain_->attributes(added.reference).status, VPNKeychain::itemNotFound);
  EXPECT_EQ(keychain_->data(added.reference).status, VPNKeychain::itemNotFound);
}

TEST(FileKeychain, KeepsItsFilePrivate) {
  test::TempHome home;
  FileKeychain keychain(FileKeychain::defaultPath());
  // The file lives in a fixed subdirectory of the temporary home's data directory.
  EXPECT_EQ(keychain.path(), home.dataHome() / "Ombrel Remote" / "keychain.json");
  ASSERT_EQ(keychain.add({"svc", "acct", "group", toBytes("secret")}).status, VPNKeychain::ok);
  struct stat file {
  }, directory{};
  ASSERT_EQ(::stat(keychain.path().c_str(), &file), 0);
  ASSERT_EQ(::stat(keychain.path().parent_path().c_str(), &directory), 0);
  // 07777 keeps the permission bits together with the setuid, setgid and sticky bits: 0600 for the
  // file, 0700 for its directory.
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(directory.st_mode & 07777, 0700u);
}

// A store that cannot be read may still hold owner keys that some other copy of the program can
// recover: it must be reported, never read as empty and overwritten.
TEST(FileKeychain, UnreadableStoreIsReportedAndLeftAlone) {
  test::TempHome home;
  FileKeychain keychain(FileKeychain::defaultPath());
  // The store opens its own FileKeychain on the same path, so both instances see changes only
  // through the file.
  VPNSecretStore store(std::make_shared<FileKeychain>(keychain.path()));
  // The owner key and the note are created first, so the intact file has content to damage.
  const auto key = store.ownerKey(Bytes(32, 1), "group");
  VPNLabDiagnostics::record(keychain, "started", "group");
  std::string intact;
  {
    std::ifstream in(keychain.path());
    // Keeps the intact bytes so they can be restored after the damaged cases.
    intact.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto decodeFailure = VPNError::keychainFailure(VPNKeychain::decodeFailure);
  for (const std::string& damaged :
       {intact.substr(0, intact.size() / 2), std::string("garbage"), std::string(),
        std::string(R"({"items":[{"reference":"file:1"}]})"),
        std::string(R"({"items":[],"extra":1})")}) {
    // The cases are half the file, non-JSON text, an empty file, an item without its fields, and
    // an unknown top-level key, which must also be refused.
    std::ofstream(keychain.path(), std::ios::trunc) << damaged;
    // Both an existing identity and a new one report decodeFailure; the new one must not be
    // created in a rewritten store.
    EXPECT_EQ(errorOf([&] { store.ownerKey(Bytes(32, 1), "group"); }), decodeFailure) << damaged;
    EXPECT_EQ(errorOf([&] { store.ownerKey(Bytes(32, 2), "group"); }), decodeFailure) << damaged;
    // save reports the same damage as the unavailable kind.
    EXPECT_EQ(vpnErrorOf([&] { store.save("{}", "group"); }), VPNError::Kind::unavailable);
    // Recording into a damaged store does nothing, and reading gives no note.
    VPNLabDiagnostics::record(keychain, "again", "group");
    EXPECT_EQ(VPNLabDiagnostics::read(keychain, "group"), std::nullopt);

    std::ifstream in(keychain.path());
    // The damaged file must be left byte for byte as it was written.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  }
  // Restoring the intact bytes brings back the original key and note, so the damaged cases
  // destroyed nothing.
  std::ofstream(keychain.path(), std::ios::trunc) << intact;
  EXPECT_EQ(store.ownerKey(Bytes(32, 1), "group").publicKey(), key.publicKey());
  EXPECT_EQ(VPNLabDiagnostics::read(keychain, "group"), "started");
}

// An owner item that holds anything but a key is not taken for a missing one (which would store
// a second key beside it).
TEST(FileKeychain, MalformedOwnerItemIsAnError) {
  test::TempHome home;
  auto keychain = std::make_shared<FileKeychain>(FileKeychain::defaultPath());
  const Bytes identity(32, 3);
  // The item holds 16 bytes where a 32-byte key is expected.
  ASSERT_EQ(keychain
                ->add({std::string(VPNSecretStore::ownerService),
                       VPNSecretStore::ownerAccount(identity), "group", Bytes(16, 9)})
                .status,
            VPNKeychain::ok);
  EXPECT_EQ(errorOf([&] { VPNSecretStore(keychain).ownerKey(identity, "group"); }),
            VPNError::keychainFailure(VPNKeychain::decodeFailure));
  // The malformed item is left as it was, not replaced.
  EXPECT_EQ(
      keychain->find(VPNSecretStore::ownerService, VPNSecretStore::ownerAccount(identity), "group")
          .data,
      Bytes(16, 9));
}

TEST(OpenKeychain, PrefersTheSecretServiceElseTheFile) {
  if (!test::PrivateSecretService::shared()) {
    GTEST_SKIP() << "no private Secret Service: " << test::PrivateSecretService::why();
  }
  // With a private Secret Service reachable, openKeychain picks it.
  EXPECT_EQ(openKeychain()->name(), "Secret Service");

  test::TempHome home;
  // Without a bus address, openKeychain falls back to the file keychain at the default path inside
  // the temporary home.
  home.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto file = openKeychain();
  EXPECT_EQ(file->name(), "file");
  EXPECT_EQ(static_cast<FileKeychain&>(*file).path(), FileKeychain::defaultPath());

  // A bus address where nothing answers falls back as well, within the time limit.
  home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
  // A bus address where nothing answers also falls back to the file keychain.
  EXPECT_EQ(openKeychain()->name(), "file");
}

// storeName turns each parameter into its test-name suffix.
INSTANTIATE_TEST_SUITE_P(Keychains, VPNSecretStoreTest,
                         ::testing::Values(Store::file, Store::secretService), storeName);

}  // namespace
}  // namespace ombrel
