// The gateway client's event relay against a fake event monitoring and a fake stream writer:
// what a phone's start and stop of an event stream subscribe and unsubscribe, what reaches its
// stream, what is filtered, and the requests answered with no document.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "gateway/components/gateway_client_event_monitoring.h"
#include "gateway/gateway_errors.h"
#include "site/events/event.h"
#include "support/log_capture.h"

namespace vq {
namespace {

class FakeStream final : public IVqEventStream {
 public:
  FakeStream(const TGUID& id, TVqEventStreamReadEvent on_read) : id_(id), on_read(std::move(on_read)) {}
  TGUID GetEventMonitoringID() const override { return id_; }
  void DoRead(const IVqEventPtr&) override {}

  const TGUID id_;
  TVqEventStreamReadEvent on_read;
};

class FakeMonitoring final : public IVqEventMonitoring {
 public:
  // The monitoring ID is kept in the stream, so a test can check which site the relay asked for.
  IVqEventStreamPtr SubscribeEventStream(const TGUID& monitoring_id, TVqEventStreamReadEvent on_read) override {
    auto stream = std::make_shared<FakeStream>(monitoring_id, std::move(on_read));
    subscribed.push_back(stream);
    return stream;
  }
  void UnsubscribeEventStream(const IVqEventStreamPtr& stream) override {
    // Matches by pointer identity, so a stream that is not in the list, or a null one, removes
    // nothing.
    std::erase_if(subscribed, [&](const auto& s) { return s == stream; });
  }
  void Start() override {}
  // Counted rather than flagged, so a test can tell no stop from exactly one.
  void Stop() override { ++stops; }

  // The site sends one event to every subscriber.
  void Fire(const IVqDataPtr& document) {
    const IVqEventPtr event = ReadEventFromStream(document);
    // Iterates over a copy because a callback may subscribe or unsubscribe, which would invalidate
    // iterators into the live list.
    for (const auto& s : std::vector(subscribed)) s->on_read(s, event);
  }

  std::vector<std::shared_ptr<FakeStream>> subscribed;
  int stops = 0;
};

class FakeWriter final : public IVqStreamWriter {
 public:
  struct Packet {
    TGUID stream_id;
    std::string stream_class;
    IVqDataPtr data;
  };
  void WriteTCPStream(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data) override {
    std::lock_guard<std::mutex> g(lock);
    packets.push_back({stream_id, stream_class, data});
  }
  void WriteTCPFrame(const TGUID&, const std::string&, const IVqDataPtr&, bool) override {}
  bool WriteTCPStreamSync(const TGUID&, const std::string&, const IVqDataPtr&) override { return false; }
  // The relay writes through sinks only; a stream ID in `foreign` is bound by another login.
  IVqFrameSinkPtr OpenFrameSink(const TGUID& stream_id, const IVqLoginPtr&) override {
    // Null is how the writer declines a stream; the relay is expected to turn it into the
    // kMsgGatewayStreamNotBound error.
    if (foreign.count(stream_id)) return nullptr;
    return std::make_shared<Sink>(*this, stream_id);
  }
  void Start() override {}
  void Stop() override {}

  std::mutex lock;
  std::vector<Packet> packets;
  std::set<TGUID> foreign;

 private:
  // Holds the writer by reference, so the writer must outlive its sinks. It records under the ID
  // given at opening, which ties each packet to the start that opened the sink.
  class Sink final : public IVqFrameSink {
   public:
    Sink(FakeWriter& writer, const TGUID& id) : writer_(writer), id_(id) {}
    TGUID GetStreamID() const override { return id_; }
    bool WriteFrame(const std::string&, const IVqDataPtr&, bool) override { return false; }
    bool WriteData(const std::string& stream_class, const IVqDataPtr& data) override {
      std::lock_guard<std::mutex> g(writer_.lock);
      writer_.packets.push_back({id_, stream_class, data});
      return true;
    }
    bool IsBound() override { return true; }

   private:
    FakeWriter& writer_;
    const TGUID id_;
  };
};

IVqDataPtr StreamRequest(const TGUID& stream_id, bool filter = false) {
  IVqDataPtr d = CreateVqData();
  d->WriteGUID("SiteID", CreateGUID());  // the phone names the gateway's site; not relied on
  d->WriteGUID("StreamID", stream_id);
  // Without the filter the field is left out rather than written as false, so unfiltered starts
  // also cover the missing-field default.
  if (filter) d->WriteBoolean("FilterEvents", true);
  return d;
}

// The default type and category pass the filter, so a test can change one of them and know which
// one caused a drop.
IVqDataPtr SiteEvent(const TGUID& site_id, int32_t code, const char* type = "detSignal",
                     const char* category = "ecNormal") {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("EventCode", code);
  // This text and the DetectorName below appear in the log line that the filter test counts;
  // change them together.
  d->WriteText("MessageText", "Motion at the gate");
  d->WriteString("EventCategory", category);
  d->WriteString("DetectorEventType", type);
  d->WriteGUID("EventID", CreateGUID());
  d->WriteGUID("SiteID", site_id);
  d->WriteText("DetectorName", "Gate");
  return d;
}

class GatewayEventRelayTest : public ::testing::Test {
 protected:
  const TGUID remote_site_ = CreateGUID(), own_site_ = CreateGUID();
  std::shared_ptr<FakeMonitoring> monitoring_ = std::make_shared<FakeMonitoring>();
  std::shared_ptr<FakeWriter> writer_ = std::make_shared<FakeWriter>();
  // Declared last because its initializer uses the members above, and members are initialized in
  // declaration order.
  IVqGatewayClientEventMonitoringPtr relay_ =
      CreateGatewayClientEventMonitoring(remote_site_, own_site_, monitoring_, writer_, nullptr);
};

TEST_F(GatewayEventRelayTest, StartedStreamGetsEveryEventUnderTheGatewaysSiteID) {
  const TGUID stream = CreateGUID();
  IVqDataPtr reply = relay_->StartEventMonitoringTCP(StreamRequest(stream));
  ASSERT_NE(reply, nullptr);
  // An accepted request answers with an empty document, which differs from the null that means
  // nothing was done.
  EXPECT_EQ(reply->GetCount(), 0);
  ASSERT_EQ(monitoring_->subscribed.size(), 1u);
  EXPECT_EQ(monitoring_->subscribed[0]->GetEventMonitoringID(), remote_site_);

  // Whatever site the event names, the phone sees the gateway's.
  monitoring_->Fire(SiteEvent(remote_site_, 7));
  // Both a restore and a technical event, from another site: it would be dropped under the filter,
  // so its arrival shows that filtering is off unless requested.
  monitoring_->Fire(SiteEvent(CreateGUID(), 8, "detRestore", "ecTechnical"));
  ASSERT_EQ(writer_->packets.size(), 2u);
  const FakeWriter::Packet& p = writer_->packets[0];
  EXPECT_EQ(p.stream_id, stream);
  EXPECT_EQ(p.stream_class, kStreamClassEvent);
  EXPECT_EQ(p.data->ReadInteger("EventCode"), 7);
  EXPECT_EQ(p.data->ReadGUID("SiteID"), own_site_);
  EXPECT_EQ(p.data->ReadString("MessageText"), "Motion at the gate");
  EXPECT_EQ(writer_->packets[1].data->ReadGUID("SiteID"), own_site_);

  // Stop reads no stream ID.
  reply = relay_->StopEventMonitoringTCP();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->GetCount(), 0);
  EXPECT_TRUE(monitoring_->subscribed.empty());
  EXPECT_EQ(relay_->StopEventMonitoringTCP(), nullptr) << "idle now";
}

TEST_F(GatewayEventRelayTest, EachStartReplacesTheLastWithItsOwnFilter) {
  const TGUID first = CreateGUID(), second = CreateGUID();
  ASSERT_NE(relay_->StartEventMonitoringTCP(StreamRequest(first)), nullptr);
  ASSERT_NE(relay_->StartEventMonitoringTCP(StreamRequest(second, true)), nullptr);
  ASSERT_EQ(monitoring_->subscribed.size(), 1u);
  testing::LogCapture log;
  // Event 1 passes, 2 fails on its type and 3 on its category alone. That leaves one packet and
  // two log lines, so either property is enough to filter.
  monitoring_->Fire(SiteEvent(remote_site_, 1));
  monitoring_->Fire(SiteEvent(remote_site_, 2, "detRestore"));
  monitoring_->Fire(SiteEvent(remote_site_, 3, "detSignal", "ecTechnical"));
  ASSERT_EQ(writer_->packets.size(), 1u);
  EXPECT_EQ(writer_->packets[0].stream_id, second);
  EXPECT_EQ(writer_->packets[0].data->ReadInteger("EventCode"), 1);
  EXPECT_EQ(log.Count("[EventMonitoring] Restore or Technical event is filtered. (Gate / Motion at the gate)"), 2);

  // The same events without the filter all go.
  ASSERT_NE(relay_->StartEventMonitoringTCP(StreamRequest(first)), nullptr);
  monitoring_->Fire(SiteEvent(remote_site_, 2, "detRestore"));
  ASSERT_EQ(writer_->packets.size(), 2u);
  EXPECT_EQ(writer_->packets[1].stream_id, first);
}

TEST_F(GatewayEventRelayTest, AStartOnAStreamOfAnotherLoginIsRefusedAndTheRunningOneStays) {
  const TGUID own = CreateGUID(), foreign = CreateGUID();
  writer_->foreign.insert(foreign);
  ASSERT_NE(relay_->StartEventMonitoringTCP(StreamRequest(own)), nullptr);
  try {
    // The refusal must come before the running subscription is dropped; otherwise event 5 below
    // would reach nobody.
    relay_->StartEventMonitoringTCP(StreamRequest(foreign));
    FAIL() << "a start on another login's stream was accepted";
  } catch (const EVqSite& e) {
    EXPECT_EQ(e.MessageCode(), kMsgGatewayStreamNotBound);
  }
  monitoring_->Fire(SiteEvent(remote_site_, 5));
  ASSERT_EQ(writer_->packets.size(), 1u);
  EXPECT_EQ(writer_->packets[0].stream_id, own);
}

TEST_F(GatewayEventRelayTest, StartsWithoutAStreamAnswerNothingAndEndTheRunningOne) {
  ASSERT_NE(relay_->StartEventMonitoringTCP(StreamRequest(CreateGUID())), nullptr);
  IVqDataPtr no_stream = CreateVqData();
  // A null document, one with no StreamID and one with a zero ID. The first pass ends the running
  // stream; the other two find the relay already idle.
  for (const IVqDataPtr& data : {IVqDataPtr(), no_stream, StreamRequest(TGUID{})}) {
    EXPECT_EQ(relay_->StartEventMonitoringTCP(data), nullptr);
    EXPECT_TRUE(monitoring_->subscribed.empty());
  }
  EXPECT_TRUE(monitoring_->subscribed.empty());
}

TEST_F(GatewayEventRelayTest, StopEndsTheSubscriptionAndDestructionStopsTheEngine) {
  ASSERT_NE(relay_->StartEventMonitoringTCP(StreamRequest(CreateGUID())), nullptr);
  relay_->Stop();
  EXPECT_TRUE(monitoring_->subscribed.empty());
  // Stop is final: even a valid stream ID is then answered with null and subscribes nothing.
  EXPECT_EQ(relay_->StartEventMonitoringTCP(StreamRequest(CreateGUID())), nullptr);
  EXPECT_TRUE(monitoring_->subscribed.empty());
  relay_->Stop();
  // Two stops of the relay leave the engine running; only destroying the relay stops it, once.
  EXPECT_EQ(monitoring_->stops, 0);
  relay_.reset();
  EXPECT_EQ(monitoring_->stops, 1);
}

TEST_F(GatewayEventRelayTest, EventsWithoutAWriterAreDropped) {
  // The start still succeeds and subscribes, so Fire does reach the relay's callback, which has to
  // cope with a null writer.
  auto relay = CreateGatewayClientEventMonitoring(remote_site_, own_site_, monitoring_, nullptr, nullptr);
  ASSERT_NE(relay->StartEventMonitoringTCP(StreamRequest(CreateGUID())), nullptr);
  monitoring_->Fire(SiteEvent(remote_site_, 1));
  EXPECT_TRUE(writer_->packets.empty());
  // A relay without an engine takes the stream ID and subscribes nothing.
  auto inert = CreateGatewayClientEventMonitoring(remote_site_, own_site_, nullptr, writer_, nullptr);
  EXPECT_NE(inert->StartEventMonitoringTCP(StreamRequest(CreateGUID())), nullptr);
  // The non-null answer shows that a stop goes by the stream ID taken at the start, not by an
  // engine subscription.
  EXPECT_NE(inert->StopEventMonitoringTCP(), nullptr);
}

}  // namespace
}  // namespace vq
