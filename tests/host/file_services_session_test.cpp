// FileServices with real sessions over loopback: the owner's receive switch in the middle of a
// transfer, which sessions the owner's files go to, who may answer for them, and a session that
// ends while a file goes out.

#include "Ombrel_Remote_Host/files/file_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>

#include "OmbrelKit/file_chunk.h"
#include "OmbrelKit/messages.h"
#include "OmbrelKit/nv_connection.h"
#include "Ombrel_Remote_Host/session/host_session.h"
#include "host/fake_host_session_delegate.h"
#include "support/directory_entries.h"
#include "support/loopback.h"
#include "support/mailbox.h"
#include "support/temp_home.h"

namespace ombrel {
namespace {

// One message as the client received it, with the body left undecoded so each test decodes only
// the types it waits for.
struct Message {
  MessageType type;
  Bytes body;
};

// The client's end: a real NVConnection the test drives.
struct Client {
  std::shared_ptr<NVConnection> conn;
  // Held by shared_ptr because the connection's onMessage callback captures this pointer and must
  // still reach the mailbox after the Client is moved into the fixture's deque.
  std::shared_ptr<test::Mailbox<Message>> messages = std::make_shared<test::Mailbox<Message>>();
  std::vector<MessageType> passed;  // what next() went past

  // Takes messages in arrival order until one of `type` comes, recording every other type in
  // `passed`. When the mailbox yields nothing, it records a test failure and returns an empty body
  // of that type, so the caller goes on instead of blocking.
  Message next(MessageType type) {
    for (;;) {
      auto m = messages->take();
      if (!m) {
        ADD_FAILURE() << "no message of type " << int(rawValue(type));
        return {type, {}};
      }
      if (m->type == type) return *m;
      passed.push_back(m->type);
    }
  }
  // After a failed next(), this decodes an empty body.
  template <typename T>
  T nextJSON(MessageType type) {
    return NVJSON::decode<T>(next(type).body);
  }
  // The tests use this as a barrier: the pong is awaited after everything sent before the ping. It
  // is true when the pong carried a body. Messages that come before the pong, file results
  // included, are consumed into `passed`.
  bool roundTrip() {
    conn->sendJSON(MessageType::ping, PingMessage{.t = 1});
    return !next(MessageType::pong).body.empty();
  }
  void offer(const std::string& id, const std::string& name, std::int64_t size) {
    conn->sendJSON(MessageType::fileOffer, FileOffer{.id = id, .name = name, .size = size});
  }
  // Chunks go through send() as FileChunk's binary encoding, while offers, done and results go as
  // JSON.
  void chunk(const std::string& id, Bytes data) {
    conn->send(MessageType::fileChunk, FileChunk{.id = id, .data = std::move(data)}.encoded());
  }
  void done(const std::string& id) { conn->sendJSON(MessageType::fileDone, FileDone{.id = id}); }
  // A whole file the host sends: its offer and its bytes.
  std::pair<FileOffer, Bytes> receive() {
    auto offer = nextJSON<FileOffer>(MessageType::fileOffer);
    Bytes bytes;
    // Gathers this offer's chunk data in order until fileDone or an empty mailbox. Other message
    // types and chunks of other transfers are dropped and do not go into `passed`.
    for (;;) {
      auto m = messages->take();
      if (!m || m->type == MessageType::fileDone) break;
      if (m->type != MessageType::fileChunk) continue;
      auto chunk = FileChunk::decode(m->body);
      if (chunk && chunk->id == offer.id)
        bytes.insert(bytes.end(), chunk->data.begin(), chunk->data.end());
    }
    return {offer, bytes};
  }
};

// Bytes with no short period, so a lost, doubled or reordered chunk changes the result. Byte i is
// i*7 + i/251 truncated to 8 bits: for example, i=1 gives 7, and i=251 gives 1758 mod 256 = 222.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

class FileServicesSessionTest : public ::testing::Test {
 protected:
  // Closes both ends of every connection, then runs an empty task on each session's connection
  // queue and on the main queue. This lets callbacks queued by the closes run before the members
  // they use are destroyed.
  ~FileServicesSessionTest() override {
    for (auto& c : clients) c.conn->close();
    for (auto& s : sessions) s->disconnect();
    for (auto& s : sessions) s->conn()->queue()->sync([] {});
    runtime.mainQueue()->sync([] {});
  }

  // A client whose hello the host answered; authorized when `trusted`.
  Client& connect(const std::string& name, bool trusted) {
    // Each client gets its own 32-byte key: 0x40 for the first, 0x41 for the second, and so on.
    // The host can then trust them one by one.
    const auto keyByte = static_cast<std::uint8_t>(0x40 + clients.size());
    const DeviceIdentity identity(Bytes(32, keyByte));
    // Trust is registered before the session exists, so the hostHello below already reflects it.
    if (trusted) host.setTrusted(identity.publicKey(), false);
    // A fresh loopback listener per client: the client's TCP connect and the host's accept below
    // are the two ends of one real socket.
    test::LoopbackListener listener(runtime.context());
    Client client;
    auto ready = std::make_shared<test::Mailbox<bool>>();
    client.conn = NVConnection::create(TCPTransport::connect("127.0.0.1", listener.port()),
                                       NVConnection::Role::client, identity, std::nullopt, runtime);
    client.conn->onMessage = [box = client.messages](MessageType type, Bytes body) {
      box->put({type, std::move(body)});
    };
    client.conn->onReady = [ready] { ready->put(true); };
    client.conn->start();
    auto session =
        HostSession::create(NVConnection::create(listener.accept(), NVConnection::Role::host,
                                                 host.identity(), std::nullopt, runtime),
                            "直連", host);
    // The session gets a LAN address and is installed into FileServices before start(), so the
    // services have it before any client message arrives.
    session->setRemoteIP("192.168.1.20");
    services->install(session);
    session->start();
    // The client's handshake must finish before the hello is sent; a timeout only records a
    // failure.
    EXPECT_TRUE(ready->take());
    client.conn->sendJSON(MessageType::clientHello,
                          ClientHello{.deviceName = name, .model = "iPhone", .protocolVersion = 2});
    // The host's hello must report authorization exactly when this client's key was trusted.
    EXPECT_EQ(client.nextJSON<HostHello>(MessageType::hostHello).authorized, trusted);
    sessions.push_back(session);
    clients.push_back(std::move(client));
    // The returned reference stays valid across later connects because push_back on a deque never
    // moves existing elements.
    return clients.back();
  }

  // The next report line that starts with `prefix` (others are passed over).
  std::optional<std::string> reported(const std::string& prefix) {
    // Skipped lines are kept in passedLines for later checks. It returns nullopt when the mailbox
    // yields nothing before a matching line.
    while (auto line = lines.take()) {
      if (line->starts_with(prefix)) return line;
      passedLines.push_back(*line);
    }
    return std::nullopt;
  }

  test::TempHome temp;
  // A manual clock, so no runtime timer fires unless a test advances it, and no test here does.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime runtime{Runtime::Options{.clock = clock}};
  test::FakeHostSessionDelegate host{runtime};
  test::Mailbox<std::string> lines;
  std::vector<std::string> passedLines;
  const std::filesystem::path downloads = temp.root() / "Downloads" / "Ombrel Remote";
  // Every report line the services produce is queued in `lines`, in order, for reported() and the
  // tests to read.
  std::shared_ptr<FileServices> services = FileServices::create(
      runtime, {.directory = downloads, .report = [this](const std::string& l) { lines.put(l); }});
  std::deque<Client> clients;
  std::vector<std::shared_ptr<HostSession>> sessions;
};

TEST_F(FileServicesSessionTest, ReceivingSwitchedOffEndsTransfersAndRefusesOffersUntilOnAgain) {
  auto& client = connect("Anna", true);
  const std::string a = "00000000-0000-4000-8000-00000000000a";
  client.offer(a, "a.txt", 1000);
  client.chunk(a, pattern(500));
  // The round trip ensures the host has taken the offer and the first chunk before the directory
  // is checked for the partial file.
  ASSERT_TRUE(client.roundTrip());
  ASSERT_FALSE(test::directoryEntries(downloads).empty()) << "the transfer did not start";

  host.receive = false;
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  client.offer(b, "b.txt", 10);
  // The new offer is answered, then every transfer that was in progress.
  for (const std::string& id : {b, a}) {
    auto result = client.nextJSON<FileResult>(MessageType::fileResult);
    EXPECT_EQ(result.id, id);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, FileServices::notReceivingText);
  }
  // The half-written a.txt is removed, not left behind as a partial file.
  EXPECT_EQ(test::directoryEntries(downloads), std::vector<std::string>{});
  // The late chunk and done for the ended transfer must be dropped; the round trip makes the host
  // read them before the directory is checked again.
  client.chunk(a, pattern(500));
  client.done(a);
  ASSERT_TRUE(client.roundTrip());
  EXPECT_EQ(test::directoryEntries(downloads), std::vector<std::string>{})
      << "a chunk was written while off";

  // Back on, a fresh transfer completes: 3 bytes offered, 3 sent, one ok result, and c.txt is the
  // only entry.
  host.receive = true;
  const std::string c = "00000000-0000-4000-8000-00000000000c";
  client.offer(c, "c.txt", 3);
  client.chunk(c, Bytes{'x', 'y', 'z'});
  client.done(c);
  auto result = client.nextJSON<FileResult>(MessageType::fileResult);
  EXPECT_EQ(result.id, c);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(test::directoryEntries(downloads), std::vector<std::string>{"c.txt"});
  // The received line names the sender by its hello name and gives the file's name.
  EXPECT_EQ(reported("收到"), FileServices::receivedLine("Anna", "c.txt"));
}

TEST_F(FileServicesSessionTest, FilesGoToAuthorizedSessionsAndOnlyTheirClientAnswersForThem) {
  const auto file = temp.root() / "f.bin";
  // Taking 2.34 chunks as 262,144-byte chunks, the expected steps below are the chunk boundaries
  // as whole percents. 262,144/614,400 is 42.7% and 524,288/614,400 is 85.3%, both rounded down,
  // and then 100%.
  const Bytes content = pattern(614'400);  // 2.34 chunks
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
  services->sendToClients({file});
  // With no session connected, the send only reports that nobody is authorized.
  EXPECT_TRUE(reported("沒有已授權的裝置連線")) << "nobody to send to, and the owner not told";

  auto& anna = connect("Anna", true);
  auto& ben = connect("Ben", true);
  auto& stranger = connect("Stranger", false);
  // One send gives each authorized session its own transfer with its own id, which `ids` records
  // per client.
  services->sendToClients({file});
  std::map<std::string, std::string> ids;
  for (Client* client : {&anna, &ben}) {
    auto [offer, bytes] = client->receive();
    EXPECT_EQ(offer.name, "f.bin");
    EXPECT_EQ(offer.size, std::int64_t(content.size()));
    EXPECT_EQ(bytes, content);
    ids[client == &anna ? "Anna" : "Ben"] = offer.id;
  }
  // The stranger's round trip drains everything sent to it before the pong into `passed`, so
  // counting fileOffer there checks that it got none.
  ASSERT_TRUE(stranger.roundTrip());
  EXPECT_EQ(std::count(stranger.passed.begin(), stranger.passed.end(), MessageType::fileOffer), 0)
      << "an unauthorized session was sent the owner's file";

  // Ben cannot end Anna's transfer.
  ben.conn->sendJSON(MessageType::fileResult,
                     FileResult{.id = ids["Anna"], .name = "f.bin", .ok = true});
  // Ben's answer carries Anna's transfer id; after it and the main queue are handled, both
  // transfers must still count as sending.
  ASSERT_TRUE(ben.roundTrip());
  runtime.mainQueue()->sync([] {});
  EXPECT_EQ(services->sending(), 2u);

  anna.conn->sendJSON(MessageType::fileResult,
                      FileResult{.id = ids["Anna"], .name = "f.bin", .ok = true});
  ben.conn->sendJSON(
      MessageType::fileResult,
      FileResult{.id = ids["Ben"], .name = "f.bin", .ok = false, .message = "檔案不完整"});
  std::vector<std::string> finals;
  // Takes one final line per client: lines starting with the sending-progress prefix are stashed
  // in passedLines, and the first other line is that transfer's outcome.
  for (int i = 0; i < 2; ++i) {
    while (auto line = lines.take()) {
      if (line->find("傳送「") == 0) {
        passedLines.push_back(*line);
        continue;
      }
      finals.push_back(*line);
      break;
    }
  }
  // Sorted because the two clients' results may be reported in either order.
  std::sort(finals.begin(), finals.end());
  EXPECT_EQ(finals, (std::vector<std::string>{"Ben 沒有收下「f.bin」：檔案不完整",
                                              "已傳送「f.bin」給 Anna"}));
  runtime.mainQueue()->sync([] {});
  EXPECT_EQ(services->sending(), 0u);
  // Progress in steps, not per chunk, ending at the whole file.
  std::vector<std::string> annaProgress;
  for (const auto& line : passedLines) {
    if (line.starts_with("傳送「f.bin」給 Anna：")) annaProgress.push_back(line);
  }
  EXPECT_EQ(annaProgress,
            (std::vector<std::string>{"傳送「f.bin」給 Anna：42%", "傳送「f.bin」給 Anna：85%",
                                      "傳送「f.bin」給 Anna：100%"}));
}

TEST_F(FileServicesSessionTest, ASessionThatEndsWhileAFileGoesOutIsReportedAndLetGo) {
  auto& anna = connect("Anna", true);
  const auto file = temp.root() / "big.bin";
  // 8 << 20 is 8,388,608 bytes, so the file is still going out when Anna closes right after its
  // offer.
  std::ofstream(file, std::ios::binary) << std::string(8 << 20, 'b');
  services->sendToClients({file});
  anna.nextJSON<FileOffer>(MessageType::fileOffer);
  anna.conn->close();
  // The failure line names both the file and the client.
  EXPECT_TRUE(reported("傳送失敗：big.bin（Anna）"));
  runtime.mainQueue()->sync([] {});
  EXPECT_EQ(services->sending(), 0u) << "a transfer to a session that ended is held";
}

TEST_F(FileServicesSessionTest, TheSendersObserverFollowsEachFileToEachClientToItsEnd) {
  using State = FileSendProgress::State;
  // Steps of the transfers this test leaves behind still come while the fixture closes them.
  auto mailbox = std::make_shared<test::Mailbox<FileSendProgress>>();
  auto& steps = *mailbox;
  // Copies of this lambda hold the shared_ptr, so the mailbox lives as long as the services keep
  // the observer.
  auto observe = [mailbox](const FileSendProgress& p) { mailbox->put(p); };
  const auto file = temp.root() / "g.bin";
  std::ofstream(file, std::ios::binary) << std::string(300'000, 'g');

  services->sendToClients({file}, observe);
  // With no authorized session, the observer first gets one failed step with no transfer id.
  auto nobody = steps.take();
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->state, State::failed);
  EXPECT_EQ(nobody->detail, "沒有已授權的裝置連線，檔案沒有傳送");
  EXPECT_TRUE(nobody->transfer.empty());

  auto& anna = connect("Anna", true);
  auto& ben = connect("Ben", true);
  // A directory among the paths fails on its own, named by its last path component, while the file
  // after it is still sent to both clients.
  services->sendToClients({temp.root(), file}, observe);
  auto folder = steps.take();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->state, State::failed);
  EXPECT_EQ(folder->fileName, temp.root().filename().string());
  std::map<std::string, std::string> transfers;  // client -> transfer
  for (Client* client : {&anna, &ben}) {
    auto [offer, bytes] = client->receive();
    transfers[client == &anna ? "Anna" : "Ben"] = offer.id;
  }
  anna.conn->sendJSON(MessageType::fileResult,
                      FileResult{.id = transfers["Anna"], .name = "g.bin", .ok = true});
  ben.conn->sendJSON(
      MessageType::fileResult,
      FileResult{.id = transfers["Ben"], .name = "g.bin", .ok = false, .message = "磁碟已滿"});
  std::map<std::string, std::vector<FileSendProgress>> seen;  // by transfer
  int ended = 0;
  // Steps for both transfers interleave, so they are grouped by transfer id until two have left
  // the sending state, one end per client.
  while (ended < 2) {
    auto step = steps.take();
    ASSERT_TRUE(step) << "a transfer's end was not observed";
    EXPECT_EQ(step->fileName, "g.bin");
    seen[step->transfer].push_back(*step);
    if (step->state != State::sending) ++ended;
  }
  for (const auto& [client, transfer] : transfers) {
    SCOPED_TRACE(client);
    // Each trail starts at sending with fraction 0, carries this client's name on every step and
    // never goes back in fraction.
    const auto& trail = seen[transfer];
    ASSERT_GE(trail.size(), 2u);
    EXPECT_EQ(trail.front().state, State::sending);
    EXPECT_EQ(trail.front().fraction, 0);
    for (const auto& step : trail) EXPECT_EQ(step.clientName, client);
    for (std::size_t i = 1; i < trail.size(); ++i) {
      EXPECT_GE(trail[i].fraction, trail[i - 1].fraction);
    }
  }
  EXPECT_EQ(seen[transfers["Anna"]].back().state, State::sent);
  EXPECT_EQ(seen[transfers["Ben"]].back().state, State::failed);
  // A refused file ends as failed, with the client's message appended to the fixed refusal text.
  EXPECT_EQ(seen[transfers["Ben"]].back().detail, "對方沒有收下：磁碟已滿");

  // A client that goes away mid-file: its row ends as failed, not left running.
  const auto big = temp.root() / "big.bin";
  std::ofstream(big, std::ios::binary) << std::string(8 << 20, 'b');
  // The big file goes to both clients, but only Anna closes; the loop skips Ben's steps and
  // sending steps until a failed step for Anna arrives.
  services->sendToClients({big}, observe);
  anna.nextJSON<FileOffer>(MessageType::fileOffer);
  anna.conn->close();
  bool annaFailed = false;
  while (!annaFailed) {
    auto step = steps.take();
    ASSERT_TRUE(step) << "the cut transfer's end was not observed";
    annaFailed = step->clientName == "Anna" && step->state == State::failed;
  }
}

}  // namespace
}  // namespace ombrel
