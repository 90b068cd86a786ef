// Users' phones of one camera through the live intake each of their logins runs (a sub-stream of
// its own engine, its time rule and its reader) into the camera's shared video: every phone gets
// every frame its own site sent it from its first picture on, once each, with one encode of each
// camera frame and no transcoder of its own, when one login's session starts again mid-group,
// when the camera's clock is set back an hour, when a site sends a frame twice under a new
// "FrameID", and when one phone's reader is held up for 600 ms on a long group of pictures.
// Under load (every login's packets come late at once, one reader held up besides, one session
// starting again), the camera's groups leave frames out instead: every phone misses the same
// frames and no others, evenly, and gets every frame again once the load is gone. With each
// login's link reader on a thread of its own, a reader held inside the camera's encode table
// holds up no other: the other phones get every frame at once meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "data/vq_data.h"
#include "live/known_frame_records.h"
#include "live/video_monitoring.h"
#include "support/eventually.h"
#include "support/link_thread.h"
#include "video/custom_frame.h"
#include "video/fill/camera_display_settings.h"
#include "video/recompress/mobile_compression.h"
#include "video/recompress_test_clip.h"
#include "video/sharing/encode_group.h"
#include "video/sharing/encode_pool.h"
#include "video/sharing/stream_transcoder.h"

namespace vq {
namespace {
// Named: the test files of a unity batch share one anonymous namespace.
namespace live_intake {

using testing::Eventually;
using testing::OutputDecoder;
using testing::RectLuma;

const TGUID kSite = StringToGUID("{5A17E000-0000-4000-8000-00000000BB02}");
const TGUID kCamera = StringToGUID("{CA3E0000-0000-4000-8000-00000000BB02}");
constexpr int kWidth = 320, kHeight = 192;
constexpr int kFrameMs = 40;  // 25 pictures a second
constexpr TUTCTime kFirstTime = 130000000000000;
constexpr TUTCTime kHour = 3600 * 1000;
// A bright column that sweeps the picture, a column of 16 pixels a frame.
uint8_t Sweep(int i, int x, int) { return (x / 16) == (i % 20) ? 230 : 110; }
// Masked, so every stream is re-encoded.
const TVqMask kZone = {{{1000, 1000}, {3000, 1000}, {3000, 4200}, {1000, 4200}}};

enum class Numbering { Camera, Subscription };

// One login's engine: its sessions are plain objects the test feeds.
class Session;
class Engine final : public TVqVideoMonitoring {
 public:
  Engine() : TVqVideoMonitoring(vflLossOfServer) {}
  TVqCameraSessionPtr CreateCameraSession(const TVqCameraSubItemPtr& sub_item) override;
  std::shared_ptr<Session> Latest() {
    std::lock_guard<std::mutex> g(lock);
    return sessions.empty() ? nullptr : sessions.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return sessions.size();
  }
  std::mutex lock;
  std::vector<std::shared_ptr<Session>> sessions;
};

class Session final : public TVqCameraSession {
 public:
  explicit Session(const TVqCameraSubItemPtr& sub) : TVqCameraSession(sub, "Cam") {}
  void StartStream() override { started = true; }
  void CloseStream(bool) override {}
  std::atomic<bool> started{false};
};

TVqCameraSessionPtr Engine::CreateCameraSession(const TVqCameraSubItemPtr& sub_item) {
  auto session = std::make_shared<Session>(sub_item);
  std::lock_guard<std::mutex> g(lock);
  sessions.push_back(session);
  return session;
}

// What happens to the camera and one login in a row of the table.
struct Case {
  const char* Label;  // the row's test name
  const char* Name;
  Numbering Ids;
  int Gop = 30;
  // (phone, camera frame) its login's session starts again
  std::vector<std::pair<int, int>> Restarts = {};
  int SetBackAt = -1;                     // camera frame from which its clock is an hour behind
  std::vector<std::pair<int, int>> Twice = {};  // (phone, camera frame) its site sends twice
  int HeldPhone = -1, HeldAt = -1, HeldMs = 0;  // a phone whose reader its frame holds up
  // From camera frame LateFrom to LateTo every login's packets come LateBy frames later than
  // they would (the machine cannot take them in time); the camera's groups shed load.
  int LateFrom = -1, LateTo = -1, LateBy = 0;
  bool Shed = false;
  int Frames = 600;  // the camera's frames in the row: 24 s
  // Each login's packets handed on by a link reader of its own, not by the test's thread.
  bool OwnLinks = false;
  // From camera frame TableHoldFrom on, the first reader whose frame makes the camera's table
  // ask for the gateway's CPU share (at the end of a late half second) is held there, inside
  // the table, for TableHoldMs of the camera's time.
  int TableHoldFrom = -1, TableHoldMs = 0;
};

// One user's phone: its login's engine and subscription, its transcoder over the camera's
// shared video, and what it received.
struct Phone {
  int Join = 0;
  int Lag = 0;  // frames its site's packets come behind the camera
  std::shared_ptr<Engine> Login;  // its login's engine
  IVqVideoStreamPtr Stream;
  TGUID StreamID;
  int32_t Count = 0;  // packets of the session so far
  std::deque<int> Due;  // camera frames sent, not yet arrived
  size_t Arrived = 0;   // packets handed to its engine
  std::mutex Lock;  // what its reader writes below
  std::deque<std::pair<int32_t, int>> Sent;  // (FrameID, camera frame) of each packet, in order
  std::set<int> SentFrames;
  size_t Handled = 0;  // image frames its subscription delivered
  std::unique_ptr<TVqStreamTranscoder> Transcoder;
  OutputDecoder Decoder;
  std::vector<int> Received;
  bool FirstWasKey = false;
  std::string Wrong;  // the first fault seen in what it received
  // A hold of its reader: the frame that holds it, and the release.
  int HoldAt = -1;
  bool Holding = false, Released = false;
  std::condition_variable HoldChanged;
  size_t OnTestThread = 0;  // frames its reader handled on the test's own thread
  std::unique_ptr<testing::LinkThread> Link;  // its link's reader, when not the test's thread
};

// The phone and camera frame the reader on this thread is transcoding.
thread_local const Phone* tReadingPhone = nullptr;
thread_local int tReadingFrame = -1;
std::thread::id gTestThread;

// A reader held inside the camera's encode table: the table asks for the gateway's CPU share
// while it holds its lock.
struct TableHold {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Armed = false, Released = false, TimedOut = false;
  const Phone* Held = nullptr;  // the phone whose reader it holds
  int Frame = -1;               // the camera frame that reader brought
  bool Holds(const Phone* phone) {
    std::lock_guard<std::mutex> g(Lock);
    return Held == phone && !Released;
  }
  bool HoldsAny() {
    std::lock_guard<std::mutex> g(Lock);
    return Held != nullptr && !Released;
  }
  void Release() {
    std::lock_guard<std::mutex> g(Lock);
    Released = true;
    Changed.notify_all();
  }
  // The probe: holds the first reader that asks once armed, until released.
  double OwnCpu() {
    std::unique_lock<std::mutex> g(Lock);
    if (!Armed || Held != nullptr || tReadingPhone == nullptr) return 0.0;
    Held = tReadingPhone;
    Frame = tReadingFrame;
    Changed.notify_all();
    // Bounded only so that a reader that waits for the table fails the row instead of hanging it.
    if (!Changed.wait_for(g, std::chrono::seconds(120), [&] { return Released; })) TimedOut = true;
    return 0.0;
  }
};

class Site {
 public:
  explicit Site(int frames, const Case& c) : FCase(c) {
    testing::EncodeOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.frames = frames;
    o.gop = c.Gop;
    FData = testing::EncodeCustomFrames(o, Sweep);
  }
  TUTCTime Time(int i) const {
    return kFirstTime + kFrameMs * TUTCTime(i) - (FCase.SetBackAt >= 0 && i >= FCase.SetBackAt ? kHour : 0);
  }
  int LatestKey(int i) const { return i - i % FCase.Gop; }
  // The packet of camera frame i for the phone's session, under the ID its site gives it.
  TVqStreamData Packet(Phone& phone, int i) {
    const int32_t id = FCase.Ids == Numbering::Camera ? i + 1 : ++phone.Count;
    {
      std::lock_guard<std::mutex> g(phone.Lock);
      phone.Sent.emplace_back(id, i);
      phone.SentFrames.insert(i);
    }
    IVqDataPtr r = CreateVqData();
    r->WriteGUID("SiteID", kSite);
    r->WriteGUID("CameraID", kCamera);
    r->WriteUTCTime("ImageTime", Time(i));
    r->WriteInteger("OriginalSize", int32_t(FData[size_t(i)]->GetSize()));
    r->WriteStringRaw("FrameType", "Image");
    r->WriteInteger("FrameID", id);
    if (i % FCase.Gop == 0) r->WriteBoolean("KeyFrame", true);
    r->WriteBoolean("ReferenceFrame", true);
    r->WriteVqData("DisplaySettings", TVqCameraDisplaySettings{}.SaveToVideoFrame());
    r->WriteVqMem("Frame", FData[size_t(i)]);
    // In its byte form, as the stream reader hands it on: logins of the same camera frame
    // share one document.
    r->Pack();
    TVqStreamData data;
    data.StreamID = phone.StreamID;
    data.StreamClass = "Video";
    data.Data = r;
    data.MessageSize = int32_t(FData[size_t(i)]->GetSize()) + 200;
    data.Tick = GetTickCount();
    data.FrameTime = Clock().UTCNow();
    return data;
  }

 private:
  const Case& FCase;
  std::vector<IVqMemPtr> FData;
};

// The phone's subscription delivers a frame (its login's reader, or the link reader).
void OnFrame(Phone& phone, const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
             const TVqFrameDelivery& delivery) {
  if (frame->GetFrameType() != vftImage) return;
  std::unique_lock<std::mutex> g(phone.Lock);
  // The camera frame of this packet: the site's FrameIDs of one session rise.
  int i = -1;
  while (!phone.Sent.empty() && i < 0) {
    if (phone.Sent.front().first == frame->GetFrameID()) i = phone.Sent.front().second;
    phone.Sent.pop_front();
  }
  if (i < 0) {
    if (phone.Wrong.empty()) phone.Wrong = "a frame its site did not send, ID " + std::to_string(frame->GetFrameID());
    return;
  }
  if (i == phone.HoldAt && !phone.Released) {
    phone.Holding = true;
    phone.HoldChanged.notify_all();
    phone.HoldChanged.wait(g, [&] { return phone.Released; });
  }
  if (std::this_thread::get_id() == gTestThread) ++phone.OnTestThread;
  g.unlock();
  // Without the phone's lock: the test takes it for every packet it sends, and a reader held up
  // in here must not hold up its site. The transcoder and the decoder are its reader's alone.
  tReadingPhone = &phone;
  tReadingFrame = i;
  const auto record = phone.Transcoder->Transcode(stream, frame, delivery.ReplayedBeforeTheNewest(), {kZone});
  tReadingPhone = nullptr;
  const IVqImagePtr picture = record ? phone.Decoder.Decode(record->Data) : nullptr;
  g.lock();
  ++phone.Handled;
  if (!record) return;
  if (!record->Shared && phone.Wrong.empty()) phone.Wrong = "frame " + std::to_string(i) + " not shared";
  if (!phone.Received.empty() && i <= phone.Received.back() && phone.Wrong.empty()) {
    phone.Wrong = "frame " + std::to_string(i) + " after frame " + std::to_string(phone.Received.back());
  }
  if (phone.Received.empty()) phone.FirstWasKey = record->KeyFrame;
  phone.Received.push_back(i);
  if (picture == nullptr) {
    if (phone.Wrong.empty()) phone.Wrong = "frame " + std::to_string(i) + " cannot be decoded";
    return;
  }
  // The sweeping column of this very frame, 8 pixels wide at the phone's size, below the zone.
  const int x = (i % 20) * 8;
  const double column = RectLuma(picture, x + 1, 72, x + 7, 92);
  const double beside = RectLuma(picture, (x + 80) % 160 + 1, 72, (x + 80) % 160 + 7, 92);
  if (phone.Wrong.empty() && !(column > beside + 50)) {
    phone.Wrong = "frame " + std::to_string(i) + ": column " + std::to_string(column) + ", beside " +
                  std::to_string(beside);
  }
}

// The login's session (the first, or one started anew) once its engine made it, connected.
void Connect(Phone& phone, size_t sessions) {
  std::shared_ptr<Session> session;
  ASSERT_TRUE(Eventually([&] {
    session = phone.Login->Count() >= sessions ? phone.Login->Latest() : nullptr;
    return session && !session->GetStreamID().IsNull();
  }));
  phone.StreamID = session->GetStreamID();
  phone.Login->OnTCPConnect(phone.StreamID);
  ASSERT_TRUE(Eventually([&] { return session->started.load(); }));
  phone.Count = 0;
}

void Subscribe(Phone& phone, const TVqEncodeGroupTablePtr& table) {
  auto compression = std::make_unique<TMobileCompression>(160, 96, 600, std::vector<std::string>{});
  compression->SetCodec("h264", false);
  phone.Transcoder = std::make_unique<TVqStreamTranscoder>(CreateGUID(), std::move(compression), table);
  phone.Login = std::make_shared<Engine>();
  phone.Login->Start();
  Phone* p = &phone;
  phone.Stream = phone.Login->SubscribeVideoStream(
      kSite, kCamera, 1.0, 4096, 4096,
      [p](const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame, const TVqFrameDelivery& delivery) {
        OnFrame(*p, stream, frame, delivery);
      },
      suMonitoring, 255, false, true);
  ASSERT_NO_FATAL_FAILURE(Connect(phone, 1));
}

bool Caught(Phone& phone) {
  std::lock_guard<std::mutex> g(phone.Lock);
  return phone.Handled == phone.Arrived;
}

// The rows: what happens to the camera or to one login.
const Case kCases[] = {
    // The login that brings the camera's frames first, then one whose frames come a couple
    // behind the others'.
    {.Label = "LoginRestartsAlone",
     .Name = "a login's session starts again mid-group, alone",
     .Ids = Numbering::Camera,
     .Restarts = {{0, 320}, {1, 352}}},
    {.Label = "LoginRestartsAloneIdsFrom1",
     .Name = "a login's session starts again mid-group, alone, IDs from 1 for each subscription",
     .Ids = Numbering::Subscription,
     .Restarts = {{0, 320}, {1, 352}}},
    {.Label = "ClockSetBack", .Name = "the camera's clock set back an hour mid-group", .Ids = Numbering::Camera,
     .SetBackAt = 350},
    {.Label = "SentTwice",
     .Name = "frames sent twice under a new ID",
     .Ids = Numbering::Subscription,
     .Twice = {{0, 250}, {1, 262}}},
    {.Label = "ReaderHeld",
     .Name = "a reader held up 600 ms on a group of 4 s",
     .Ids = Numbering::Camera,
     .Gop = 100,
     .HeldPhone = 2,
     .HeldAt = 350,
     .HeldMs = 600},
    // Each login's packets are late by as much: behind the first reader of each frame none is
    // more than its usual couple of frames.
    {.Label = "EveryReaderLateSheds",
     .Name = "every login's packets 400 ms late for 6 s, one reader held 400 ms, one session starting again",
     .Ids = Numbering::Camera,
     .Restarts = {{1, 315}},
     .HeldPhone = 2,
     .HeldAt = 320,
     .HeldMs = 400,
     .LateFrom = 250,
     .LateTo = 400,
     .LateBy = 10,
     .Shed = true,
     .Frames = 800},
    // Each login's link reader on a thread of its own, as the gateway runs them: the reader that
    // closes a late half second is held inside the camera's table, and the others go on at
    // once, every frame encoded by their group, the held one catching up once let go.
    {.Label = "ReaderHeldInTheCamerasTable",
     .Name = "every login's packets 400 ms late for 6 s, the reader that asks for the CPU share held 400 ms inside "
             "the camera's table, each login's link reader on a thread of its own",
     .Ids = Numbering::Camera,
     .LateFrom = 250,
     .LateTo = 400,
     .LateBy = 10,
     .Shed = true,
     .Frames = 800,
     .OwnLinks = true,
     .TableHoldFrom = 250,
     .TableHoldMs = 400},
};

class LiveIntakeNumberingTest : public ::testing::TestWithParam<Case> {};

TEST_P(LiveIntakeNumberingTest, EveryPhoneGetsEveryFrameItsSiteSentOnceThroughItsLoginsIntake) {
  // Joins at 0, 3, 8 and 20 s.
  const int kFrames = GetParam().Frames;
  const int joins[] = {0, 75, 200, 500};
  const int lags[] = {0, 2, 0, 1};
  const Case& c = GetParam();
  SCOPED_TRACE(c.Name);
  ScopedManualClock clock;
  Site site(kFrames, c);
  // A camera's table sheds load only with an encode pool to hand its encodes to; its one
  // group encodes on the readers all the same.
  TVqEncodePool pool(1, 4);
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{},
                                                     c.Shed ? &pool : nullptr);
  TableHold table_hold;
  if (c.Shed) {
    table->SetShedding(true);
    if (c.TableHoldFrom >= 0) {
      table->SetOwnCpuProbe([&table_hold] { return table_hold.OwnCpu(); });
    } else {
      table->SetOwnCpuProbe([] { return 0.0; });
    }
  }
  gTestThread = std::this_thread::get_id();
  const TVqOwnTranscoderStats own_before = GetOwnVideoTranscoderStats();
  const TVqKnownFrameRecordsPtr known = KnownFrameRecordsOf(kSite, kCamera, suMonitoring);
  const size_t known_before = known->Hits();
  std::vector<std::unique_ptr<Phone>> phones;
  for (size_t p = 0; p < std::size(joins); ++p) {
    phones.push_back(std::make_unique<Phone>());
    phones[p]->Join = joins[p];
    phones[p]->Lag = lags[p];
    if (c.OwnLinks) phones[p]->Link = std::make_unique<testing::LinkThread>();
  }
  if (c.HeldPhone >= 0) phones[size_t(c.HeldPhone)]->HoldAt = c.HeldAt;
  std::thread held;  // hands the held phone the packet its reader is held up with
  bool reader_held = false;
  // However the row ends: the held readers let go, the link readers ended, every login's engine
  // stopped before its phone goes.
  struct Finish {
    std::vector<std::unique_ptr<Phone>>& phones;
    std::thread& held;
    TableHold& table_hold;
    ~Finish() {
      for (auto& phone : phones) {
        std::lock_guard<std::mutex> g(phone->Lock);
        phone->Released = true;
        phone->HoldChanged.notify_all();
      }
      table_hold.Release();
      if (held.joinable()) held.join();
      for (auto& phone : phones) phone->Link.reset();
      for (auto& phone : phones) {
        if (!phone->Login) continue;
        phone->Login->UnsubscribeVideoStream(phone->Stream);
        phone->Login->Stop();
      }
    }
  } finish{phones, held, table_hold};
  const int release_at = c.HeldAt + c.HeldMs / kFrameMs;
  // The phones' frames handed to their engines and shown, when a reader was held in the table
  // and when it was let go.
  int table_release_at = -1;
  std::vector<size_t> arrived_held, shown_held, arrived_let_go, shown_let_go;
  const auto take_counts = [&](std::vector<size_t>& arrived, std::vector<size_t>& shown) {
    for (auto& phone : phones) {
      std::lock_guard<std::mutex> g(phone->Lock);
      arrived.push_back(phone->Arrived);
      shown.push_back(phone->Received.size());
    }
  };
  for (int step = 0; step < kFrames + 4; clock->Advance(kFrameMs), ++step) {
    const int live = step;  // the camera's newest frame
    if (step == c.TableHoldFrom) {
      std::lock_guard<std::mutex> g(table_hold.Lock);
      table_hold.Armed = true;
    }
    for (size_t p = 0; p < phones.size(); ++p) {
      Phone& phone = *phones[p];
      if (live >= kFrames || live < phone.Join) continue;
      // A start, and a start anew, begin at the camera's latest key frame: the frames from
      // there come at once.
      if (live == phone.Join) {
        ASSERT_NO_FATAL_FAILURE(Subscribe(phone, table));
        for (int i = site.LatestKey(live); i <= live; ++i) phone.Due.push_back(i);
      } else if (std::count(c.Restarts.begin(), c.Restarts.end(), std::pair<int, int>{int(p), live}) != 0) {
        phone.Due.clear();  // in flight when its session ended
        const size_t sessions = phone.Login->Count();
        phone.Login->CameraDualStreamChanged(kCamera);
        ASSERT_NO_FATAL_FAILURE(Connect(phone, sessions + 1));
        for (int i = site.LatestKey(live); i <= live; ++i) phone.Due.push_back(i);
      } else {
        phone.Due.push_back(live);
      }
    }
    // Each step the phones take their turn in another order.
    for (size_t k = 0; k < phones.size(); ++k) {
      const size_t p = (k + size_t(step)) % phones.size();
      Phone& phone = *phones[p];
      const int lag = phone.Lag + (step >= c.LateFrom && step < c.LateTo ? c.LateBy : 0);
      while (!phone.Due.empty() && phone.Due.front() <= step - lag) {
        const int i = phone.Due.front();
        phone.Due.pop_front();
        const int copies = std::count(c.Twice.begin(), c.Twice.end(), std::pair<int, int>{int(p), i}) ? 2 : 1;
        for (int copy = 0; copy < copies; ++copy) {
          TVqStreamData packet = site.Packet(phone, i);
          {
            std::lock_guard<std::mutex> g(phone.Lock);
            ++phone.Arrived;
          }
          if (phone.Link) {
            phone.Link->Post([&phone, packet] { phone.Login->OnRead(packet); });
          } else if (i == phone.HoldAt && copy == 0) {
            held = std::thread([&phone, packet] { phone.Login->OnRead(packet); });
          } else {
            phone.Login->OnRead(packet);
          }
          if (i == phone.HoldAt && copy == 0) {
            reader_held = true;
            std::unique_lock<std::mutex> g(phone.Lock);
            ASSERT_TRUE(phone.HoldChanged.wait_for(g, std::chrono::seconds(60), [&] { return phone.Holding; }));
          }
        }
      }
    }
    if (reader_held && step == release_at) {
      {
        std::lock_guard<std::mutex> g(phones[size_t(c.HeldPhone)]->Lock);
        phones[size_t(c.HeldPhone)]->Released = true;
      }
      phones[size_t(c.HeldPhone)]->HoldChanged.notify_all();
      if (held.joinable()) held.join();
      reader_held = false;
    }
    // Each login's reader has taken what came before the camera moves on; a phone's reader
    // held up is let be until it is released.
    for (size_t p = 0; p < phones.size(); ++p) {
      if (int(p) == c.HeldPhone && step >= c.HeldAt && step < release_at) continue;
      ASSERT_TRUE(Eventually([&] { return Caught(*phones[p]) || table_hold.Holds(phones[p].get()); },
                             std::chrono::seconds(30)))
          << "phone " << p << " at frame " << step << ": its intake did not take every packet"
          << (table_hold.HoldsAny() ? " while another login's reader was held in the camera's table" : "");
    }
    if (c.TableHoldFrom >= 0) {
      if (table_hold.HoldsAny() && table_release_at < 0) {
        table_release_at = step + c.TableHoldMs / kFrameMs;
        take_counts(arrived_held, shown_held);
      } else if (step == table_release_at) {
        take_counts(arrived_let_go, shown_let_go);
        table_hold.Release();
        // It takes what waited for it before the camera moves on.
        for (auto& phone : phones) {
          ASSERT_TRUE(Eventually([&] { return Caught(*phone); }, std::chrono::seconds(30)))
              << "the reader let go from the camera's table at frame " << step << " did not catch up";
        }
      }
    }
  }
  if (c.TableHoldFrom >= 0) {
    std::lock_guard<std::mutex> g(table_hold.Lock);
    ASSERT_NE(table_hold.Held, nullptr) << "no late half second asked the camera's table for the CPU share";
    EXPECT_FALSE(table_hold.TimedOut) << "the other readers waited for the reader held in the camera's table";
    ASSERT_EQ(shown_let_go.size(), phones.size()) << "the reader held in the camera's table was never let go";
    const int held_steps = c.TableHoldMs / kFrameMs;
    for (size_t p = 0; p < phones.size(); ++p) {
      if (phones[p]->Join > table_release_at - held_steps) continue;  // not there yet
      SCOPED_TRACE("phone " + std::to_string(p) + ", reader held in the table at camera frame " +
                   std::to_string(table_hold.Frame));
      const size_t came = arrived_let_go[p] - arrived_held[p], got = shown_let_go[p] - shown_held[p];
      if (phones[p].get() == table_hold.Held) {
        EXPECT_EQ(got, 0u) << "the reader held in the camera's table was not held";
      } else {
        // Nothing left out while the table was held: every frame that came was shown at once.
        EXPECT_GE(came, size_t(held_steps));
        EXPECT_EQ(got, came) << "frames that came while another login's reader was held in the camera's table";
      }
    }
    EXPECT_GE(table->GetPrefetchSkipped(), uint64_t(held_steps)) << "the others took the held table's lock";
  }
  if (c.OwnLinks) {
    for (auto& phone : phones) EXPECT_EQ(phone->OnTestThread, 0u) << "a reader on the test's own thread";
  }
  std::set<int> sent, shown;
  for (auto& phone : phones) {
    std::lock_guard<std::mutex> g(phone->Lock);
    sent.insert(phone->SentFrames.begin(), phone->SentFrames.end());
    shown.insert(phone->Received.begin(), phone->Received.end());
  }
  // Frames the camera's groups left out: sent to the phones there were, shown by none.
  std::set<int> left_out;
  std::set_difference(sent.begin(), sent.end(), shown.begin(), shown.end(),
                      std::inserter(left_out, left_out.begin()));
  for (size_t p = 0; p < phones.size(); ++p) {
    Phone& phone = *phones[p];
    SCOPED_TRACE("phone joining at frame " + std::to_string(phone.Join));
    std::lock_guard<std::mutex> g(phone.Lock);
    ASSERT_FALSE(phone.Received.empty());
    EXPECT_TRUE(phone.FirstWasKey);
    EXPECT_EQ(phone.Wrong, "");
    // Every frame its site sent from its first picture on.
    std::vector<int> missed;
    for (int i : phone.SentFrames) {
      if (i > phone.Received.front() && !std::binary_search(phone.Received.begin(), phone.Received.end(), i) &&
          left_out.count(i) == 0) {
        missed.push_back(i);
      }
    }
    EXPECT_EQ(missed, std::vector<int>{}) << "frames its site sent that it did not get (and others did)";
    if (c.Shed) {
      // Evenly: never more than the shedding's bound between two pictures, and every frame
      // again once the load is gone.
      int longest = 0;
      for (size_t k = 1; k < phone.Received.size(); ++k) {
        longest = std::max(longest, (phone.Received[k] - phone.Received[k - 1]) * kFrameMs);
      }
      EXPECT_LE(longest, int(TVqEncodeShedding::kShedMaxGapMs));
      const int tail = int(std::count_if(phone.Received.begin(), phone.Received.end(),
                                         [&](int i) { return i >= kFrames - 50; }));
      EXPECT_EQ(tail, 50) << "the share did not come back once the packets came in time";
    }
    // Its first picture within a second of its first frame (the frames it is handed at once
    // on joining are the ones before).
    EXPECT_LE(phone.Received.front(), phone.Join + int(kEncodeGroupMinKeyIntervalMs / kFrameMs));
    EXPECT_EQ(phone.Transcoder->GetFramesFollowed(), 0u);
  }
  if (c.Shed) {
    // Every reader as late as the next: the groups left frames out, and those are the only
    // frames any phone missed.
    EXPECT_GT(left_out.size(), size_t((c.LateTo - c.LateFrom) / 4)) << "every login 400 ms late for 6 s shed too little";
    if (c.OwnLinks) {
      // Readers on threads of their own bring a frame at the same time: one that finds the
      // table taken by the reader deciding on that very frame goes on, and its group encodes
      // the frame, so a decision to leave it out may come too late and every phone shows it.
      EXPECT_LE(uint64_t(left_out.size()), table->GetShedFrames()) << "frames no phone got that the groups encoded";
    } else {
      EXPECT_EQ(uint64_t(left_out.size()), table->GetShedFrames()) << "frames no phone got that the groups encoded";
    }
  } else {
    EXPECT_EQ(left_out, std::set<int>{}) << "frames no phone got";
  }
  EXPECT_EQ(table->GetGroupCount(), 1u);
  EXPECT_EQ(table->GetEncodeCount(), uint64_t(sent.size() - left_out.size())) << "one encode of each camera frame";
  // A frame left out is decoded only where a later one needs it.
  if (c.Shed) {
    EXPECT_LE(table->GetHub()->GetStats().Decodes, uint64_t(sent.size())) << "one decode of each camera frame";
  } else {
    EXPECT_EQ(table->GetHub()->GetStats().Decodes, uint64_t(sent.size())) << "one decode of each camera frame";
  }
  EXPECT_EQ(GetOwnVideoTranscoderStats().Started, own_before.Started) << "no own transcoder";
  // Numbered camera-wide, every login brings the same bytes of a frame: all but the first
  // take the first one's document. Numbered for each subscription, their bytes differ.
  if (c.Ids == Numbering::Camera) {
    EXPECT_GT(known->Hits() - known_before, sent.size()) << "records read once for the logins";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LiveIntakeNumberingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.Label; });

}  // namespace live_intake
}  // namespace
}  // namespace vq
