// What the stream tests share: a server communication with a started stream writer, client
// logins on their own connections (plain, or TLS), and a reader of "Stream" datagrams that can
// be paused so its link's TCP window closes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "comm/session/session_test_util.h"
#include "core/clock.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "site/stream/stream_writer.h"
#include "support/eventually.h"
#include "support/stalled_link.h"
#include "support/test_tls_setup.h"

namespace vq::testing {

// Keeps the "Stream" datagrams of one session; Pause() holds its reader inside OnDatagram.
struct StreamRecorder : IVqSessionEvents {
  std::mutex lock;
  std::condition_variable cv;
  bool paused = false;
  std::vector<IVqDataPtr> packets;
  std::atomic<int> disconnects{0};

  void OnRequest(const IVqRequestPtr&) override {}
  void OnDatagram(const IVqDatagramPtr& d) override {
    std::unique_lock<std::mutex> l(lock);
    cv.wait(l, [&] { return !paused; });
    IVqDataPtr doc = d->GetData();
    packets.push_back(doc);
  }
  void OnDisconnect(const IVqSessionPtr&) override { ++disconnects; }
  void Pause(bool on) {
    {
      std::lock_guard<std::mutex> g(lock);
      paused = on;
    }
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return packets.size();
  }
  IVqDataPtr Last() {
    std::lock_guard<std::mutex> g(lock);
    return packets.empty() ? nullptr : packets.back();
  }
};

// A frame payload of `bytes` bytes stamped with the process tick.
inline IVqDataPtr MakeFrame(size_t bytes, int32_t number) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("N", number);
  d->WriteInt64("T", static_cast<int64_t>(Clock().TickMs()));
  std::vector<uint8_t> blob(bytes, static_cast<uint8_t>(number));
  d->WriteRawData("Bytes", blob);
  return d;
}

inline IVqDataPtr StreamIDDoc(const TGUID& id) {
  IVqDataPtr d = CreateVqData();
  d->WriteGUID("StreamID", id);
  return d;
}

class StreamWriterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = CreateCommunication(nullptr, auth, false);
    writer = CreateStreamWriter(server, options);
    writer->Start();
    client = CreateCommunication(nullptr, nullptr, true);
    if (tls) {
      server->InitSSLCtx(TestTlsSetup(true));
      server->SetSSLSupport(csSSLRequired);
      client->InitSSLCtx(TestTlsSetup(false));
    }
    server->StartServer(0);
  }
  void TearDown() override {
    for (auto& r : recorders) r->Pause(false);
    writer->Stop();
    client->Shutdown();
    server->Shutdown();
    writer.reset();
  }
  IVqClientLoginPtr NewLogin(const std::string& name) {
    IVqClientConnectionPtr connection = client->CreateConnection();
    connection->Connect(TVqNetworkAddress("127.0.0.1", server->GetTCPPort()));
    connections.push_back(connection);
    return connection->CreateLogin(name, TPasswordWithText::Create("h", "pw", "tok"));
  }
  // A started "Stream" session of `login`, bound to `stream_id` unless bind is false.
  IVqClientSessionPtr OpenStream(const IVqClientLoginPtr& login, const TGUID& stream_id,
                                 std::shared_ptr<StreamRecorder>& recorder, bool bind = true) {
    IVqDataPtr response;
    IVqClientSessionPtr session = login->CreateSession(kStreamSessionKey, nullptr, response, "stream test");
    recorder = std::make_shared<StreamRecorder>();
    recorders.push_back(recorder);
    session->Start(recorder);
    if (bind) session->SendRequest("CreateTCPStream", StreamIDDoc(stream_id), 20);
    return session;
  }

  // Writes 50 KB key frames to a paused reader's stream until its queue holds the frame limit:
  // the sender is behind, and with the reader paused its sends soon block for good on the
  // closed TCP window. Decides nothing from time.
  bool FillQueue(const TGUID& stream_id) {
    const uint64_t limit = static_cast<uint64_t>(EffectiveFrameBufferSize(options.FrameBufferSize));
    for (int n = 0; n < 20000; ++n) {
      writer->WriteTCPFrame(stream_id, kStreamClassVideo, MakeFrame(50000, n), true);
      if (writer->GetStats().QueuedNow >= limit) return true;
    }
    return false;
  }

  // Writes 50 KB key frames to a paused reader's stream until its TCP window is closed: the
  // queue holds the limit and no send completes for a while (the kernel's buffers and the
  // link's own take megabytes before that). `queued_elsewhere`: what other stuck streams hold.
  bool FillUntilStuck(const TGUID& stream_id, uint64_t queued_elsewhere = 0) {
    const uint64_t limit = static_cast<uint64_t>(EffectiveFrameBufferSize(options.FrameBufferSize));
    for (int n = 0; n < 20000; ++n) {
      writer->WriteTCPFrame(stream_id, kStreamClassVideo, MakeFrame(50000, n), true);
      TVqStreamWriterStats s = writer->GetStats();
      if (s.QueuedNow < queued_elsewhere + limit) continue;
      bool moved = false;
      for (int i = 0; i < 10 && !moved; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        moved = writer->GetStats().Sent != s.Sent;
      }
      if (!moved) return true;
    }
    return false;
  }

  // Writes 50 KB key frames to a paused reader's stream until its link is full (so that it
  // takes nothing more until its reader reads) and the writer waits for the link's room, then
  // the frame limit's worth more, which queue while it waits. Decides nothing from time: the
  // first time the writer finds no room comes before the link is full, and a reader that has
  // read fast before may have a window of megabytes.
  bool FillUntilWaiting(const TGUID& stream_id) {
    int n = 0;
    // Full first, then waiting: a sender woken before the link filled has made its take and
    // its next try has found no room (and marked since when) by then.
    const bool full = Eventually([&] {
      if (AnAcceptedLinkIsFull(server->GetTCPPort()) && writer->GetStats().WaitingForRoom > 0) return true;
      writer->WriteTCPFrame(stream_id, kStreamClassVideo, MakeFrame(50000, n++), true);
      return false;
    });
    if (!full) return false;
    for (int i = 0; i < EffectiveFrameBufferSize(options.FrameBufferSize); ++i)
      writer->WriteTCPFrame(stream_id, kStreamClassVideo, MakeFrame(50000, n + i), true);
    return true;
  }

  TVqStreamWriterOptions options;
  bool tls = false;  // every link over TLS with mutual certificates
  std::shared_ptr<AcceptAll> auth = std::make_shared<AcceptAll>();
  IVqCommunicationPtr server, client;
  IVqStreamWriterControlPtr writer;
  std::vector<IVqClientConnectionPtr> connections;
  std::vector<std::shared_ptr<StreamRecorder>> recorders;
};

}  // namespace vq::testing
