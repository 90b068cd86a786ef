// The gateway client's event relay against a fake event monitoring and a fake stream writer:
// what a phone's start and stop of an event stream subscribe and unsubscribe, what reaches its
// stream, and the requests refused.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "gateway/gateway_client_event_monitoring.h"
#include "gateway/gateway_errors.h"
#include "site/events/event.h"
#include "support/expect_raise.h"

namespace vq {
namespace {

// Drives the relay through ProcessCall and Stop and reads the outcome off two fakes. A start
// request leads the relay to SubscribeEventStream, where the monitoring fake keeps the stream
// together with the relay's callback. Fire then plays the site by calling that callback, and what
// the relay passes on lands in the writer fake's packets. Nothing waits between Fire and the look
// at the packets, so the relay has to write before its callback returns.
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
  IVqEventStreamPtr SubscribeEventStream(const TGUID& monitoring_id, TVqEventStreamReadEvent on_read) override {
    auto stream = std::make_shared<FakeStream>(monitoring_id, std::move(on_read));
    subscribed.push_back(stream);
    return stream;
  }
  void UnsubscribeEventStream(const IVqEventStreamPtr& stream) override {
    // Matches by pointer, not by monitoring id: the streams of one relay can share the site's id,
    // and a match on it would drop them all at once. A stream that isn't in the list changes
    // nothing.
    std::erase_if(subscribed, [&](const auto& s) { return s == stream; });
  }
  void Start() override {}
  void Stop() override {}

  // The site sends one event to every subscriber.
  void Fire(const IVqDataPtr& document) {
    const IVqEventPtr event = ReadEventFromStream(document);
    // Walks a copy, since a callback that unsubscribes would erase from the list during the loop.
    // The copy also keeps each stream alive while its callback runs.
    for (const auto& s : std::vector(subscribed)) s->on_read(s, event);
  }

  std::vector<std::shared_ptr<FakeStream>> subscribed;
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
  void Start() override {}
  void Stop() override {}

  std::mutex lock;
  std::vector<Packet> packets;
};

// SiteID is new on each call, so two requests for the same stream differ in it and have only
// StreamID in common.
IVqDataPtr StreamRequest(const TGUID& stream_id) {
  IVqDataPtr d = CreateVqData();
  d->WriteGUID("SiteID", CreateGUID());  // the phone names the gateway's site; not relied on
  d->WriteGUID("StreamID", stream_id);
  return d;
}

IVqDataPtr SiteEvent(const TGUID& site_id, int32_t code) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("EventCode", code);
  d->WriteText("MessageText", "Motion at the gate");
  d->WriteGUID("EventID", CreateGUID());
  d->WriteGUID("SiteID", site_id);
  return d;
}

class GatewayEventRelayTest : public ::testing::Test {
 protected:
  // Two different ids, so that a SiteID passed on unchanged can be told from one replaced.
  const TGUID remote_site_ = CreateGUID(), own_site_ = CreateGUID();
  std::shared_ptr<FakeMonitoring> monitoring_ = std::make_shared<FakeMonitoring>();
  std::shared_ptr<FakeWriter> writer_ = std::make_shared<FakeWriter>();
  // Stays the last member: its initializer uses the four above, and members are initialized in the
  // order they are declared.
  IVqGatewayClientEventMonitoringPtr relay_ =
      CreateGatewayClientEventMonitoring(remote_site_, own_site_, monitoring_, writer_);
};

TEST_F(GatewayEventRelayTest, StartedStreamGetsTheSiteEventsUnderTheGatewaysSiteID) {
  const TGUID stream = CreateGUID();
  EXPECT_EQ(relay_->ProcessCall("StartEventMonitoringTCP", StreamRequest(stream)), nullptr);
  relay_->ProcessCall("StartEventMonitoringTCP", StreamRequest(stream));  // twice: one subscription
  ASSERT_EQ(monitoring_->subscribed.size(), 1u);
  EXPECT_EQ(monitoring_->subscribed[0]->GetEventMonitoringID(), remote_site_);

  monitoring_->Fire(SiteEvent(remote_site_, 7));
  ASSERT_EQ(writer_->packets.size(), 1u);
  const FakeWriter::Packet& p = writer_->packets[0];
  EXPECT_EQ(p.stream_id, stream);
  EXPECT_EQ(p.stream_class, kStreamClassEvent);
  EXPECT_EQ(p.data->ReadInteger("EventCode"), 7);
  // The event went in with remote_site_; the code and text around this line must come through as
  // sent.
  EXPECT_EQ(p.data->ReadGUID("SiteID"), own_site_);
  EXPECT_EQ(p.data->ReadString("MessageText"), "Motion at the gate");

  EXPECT_EQ(relay_->ProcessCall("StopEventMonitoringTCP", StreamRequest(stream)), nullptr);
  EXPECT_TRUE(monitoring_->subscribed.empty());
  relay_->ProcessCall("StopEventMonitoringTCP", StreamRequest(stream));  // unknown now: nothing
}

TEST_F(GatewayEventRelayTest, RefusesRequestsWithoutStreamPastTheLimitAndAfterStop) {
  IVqDataPtr no_stream = CreateVqData();
  // A null document and one that lacks the field must be refused with the same code and text.
  for (const IVqDataPtr& data : {IVqDataPtr(), no_stream}) {
    EXPECT_TRUE(testing::RaisesCoded<EVqSite>([&] { relay_->ProcessCall("StartEventMonitoringTCP", data); },
                                              kMsgGatewayBadRequest,
                                              "EventMonitoringManager.StartEventMonitoringTCP: no StreamID."));
  }
  // A call the relay doesn't know is answered with null instead of an error, even with a valid
  // StreamID.
  EXPECT_EQ(relay_->ProcessCall("GetEventList", StreamRequest(CreateGUID())), nullptr);
  EXPECT_TRUE(monitoring_->subscribed.empty());

  // Nothing is subscribed yet, so these starts, each with a new id, fill the relay exactly to its
  // limit.
  for (int i = 0; i < kMaxRelayedEventStreams; ++i) {
    relay_->ProcessCall("StartEventMonitoringTCP", StreamRequest(CreateGUID()));
  }
  EXPECT_TRUE(testing::RaisesCoded<EVqSite>(
      [&] { relay_->ProcessCall("StartEventMonitoringTCP", StreamRequest(CreateGUID())); },
      kMsgGatewayTooManyStreams, "Too many event streams (" + std::to_string(kMaxRelayedEventStreams) + ")."));
  // The refused start left no subscription behind and pushed out none of the earlier ones.
  EXPECT_EQ(monitoring_->subscribed.size(), static_cast<size_t>(kMaxRelayedEventStreams));

  relay_->Stop();
  EXPECT_TRUE(monitoring_->subscribed.empty());
  // Stop emptied the list, so the limit can't be the reason here: the text must be the one for a
  // stopped relay.
  EXPECT_TRUE(testing::RaisesCoded<EVqSite>(
      [&] { relay_->ProcessCall("StartEventMonitoringTCP", StreamRequest(CreateGUID())); },
      kMsgGatewayComponentNotAvailable, "EventMonitoringManager is not available on this gateway."));
  // A second Stop with nothing left to unsubscribe must pass without raising.
  relay_->Stop();
}

}  // namespace
}  // namespace vq
