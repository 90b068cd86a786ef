/*
 * Plays camera clips as live video for one server of the simulated site. Start checks a request
 * and files a subscription in subscriptions_; the player threads in Run each take the
 * subscriptions of their own cameras, pick the packets that are due, build records from them and
 * write these to the streams. Subscriptions, timelines, wake flags and the stop flag are shared
 * under lock_, which is released for the writing. Stop calls, SendStop, Clear and a lost login
 * take subscriptions out again, and the player simply finds them gone on its next pass.
 */
#include "sitesim/video_source.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/clock.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "site/stream/stream_writer.h"
#include "sitesim/activity_log.h"
#include "sitesim/site_errors.h"
#include "video/custom_frame.h"
#include "video/imaging/native_frame.h"

namespace vq::tools {
namespace {

// The class a server names when it is asked for a camera it does not record; the client takes
// it for a camera that moved and reloads the camera list.
class EVqVideoMonitoringInvalidServerID : public EVqSite {
 public:
  using EVqSite::EVqSite;
  const char* ClassName() const noexcept override { return "EVqVideoMonitoringInvalidServerID"; }
};

// A frame more than this far behind its time is not sent in a burst: the stream restarts its
// pace from now (a stalled process, a manual clock moved far).
constexpr uint64_t kMaxLagMs = 1000;

// Whole milliseconds, rounded down: 25 fps gives 40 and 30 fps gives 33. A rate of zero or less
// counts as 1 fps, which avoids a division by zero.
uint64_t FrameIntervalMs(int fps) { return static_cast<uint64_t>(1000 / std::max(fps, 1)); }

}  // namespace

// No thread starts here; the players are created by the first accepted Start.
VideoSource::VideoSource(std::shared_ptr<CameraSite> cameras, const TGUID& site_id, int server_index,
                         std::shared_ptr<StreamOutput> output)
    : cameras_(std::move(cameras)), site_id_(site_id), server_index_(server_index), output_(std::move(output)) {}

// The flag is set under the lock so that a player cannot miss it between testing its wait
// condition and going to sleep. The lock must be free again before the joins, because a player
// needs it to see the flag and leave Run.
VideoSource::~VideoSource() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& player : players_) player.join();
}

IVqDataPtr VideoSource::HandleCall(const IVqRequestPtr& request, const std::string& procedure,
                                   const IVqDataPtr& arguments) {
  const IVqDataPtr args = arguments ? arguments : CreateVqData();
  if (procedure == "StartVideoMonitoringTCP") return Start(request, args);
  if (procedure == "StopVideoMonitoringTCP") {
    const TGUID stream = args->ReadGUID("StreamID");
    bool found = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      // The stream ID alone is enough, since Start keeps at most one subscription per stream.
      // Stopping an unknown stream is no error: it gets the same empty answer, only without a
      // report.
      auto it = std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                               [&](const Subscription& s) { return s.stream_id == stream; });
      found = it != subscriptions_.end();
      subscriptions_.erase(it, subscriptions_.end());
    }
    if (found) Report("video stopped on stream " + GUIDToString(stream));
    return CreateVqData();
  }
  if (procedure == "SetMotionInfo") {
    Report("motion info of stream " + GUIDToString(args->ReadGUID("StreamID")) + ": " +
           std::to_string(args->ReadVqData("MotionInfosEnabled")->GetCount()) + " detectors");
    return CreateVqData();
  }
  if (procedure == "ReportCamerasResolutionAndBandwidth") {
    const IVqDataPtr cameras = args->ReadVqData("Cameras");
    std::string line = "resolution report on server " + std::to_string(server_index_) +
                       ": BandwidthKbps=" + std::to_string(args->ReadInteger("BandwidthKbps"));
    // At most 64 cameras are listed, which bounds the length of the line. An entry reads
    // ID=1920x1080, or ID/low=640x360 for the low-quality stream.
    for (int i = 0; i < cameras->GetCount() && i < 64; ++i) {
      const IVqDataPtr c = cameras->ReadVqData(i);
      // Appended piecewise: GCC 12 warns falsely on "literal" + string.
      line += ' ';
      line += GUIDToString(c->ReadGUID("CameraID"));
      line += c->ReadBoolean("LowQuality") ? "/low=" : "=";
      line += std::to_string(c->ReadInteger("TargetWidth"));
      line += 'x';
      line += std::to_string(c->ReadInteger("TargetHeight"));
    }
    Report(line);
    return CreateVqData();
  }
  if (procedure == "LogEvent") {
    Report("log event " + Printable(args->ReadString("EventName")));
    return CreateVqData();
  }
  return nullptr;
}

// Every refusal is thrown before subscriptions_ is changed, so a refused start leaves an earlier
// subscription on the same stream running.
IVqDataPtr VideoSource::Start(const IVqRequestPtr& request, const IVqDataPtr& args) {
  const TGUID site = args->ReadGUID("SiteID");
  const TGUID camera_id = args->ReadGUID("CameraID");
  const TGUID stream = args->ReadGUID("StreamID");
  if (site != site_id_) throw EVqSite("Unknown site " + GUIDToString(site));
  if (stream.IsNull()) throw EVqSite("No StreamID");
  const int camera = cameras_->Find(camera_id);
  // Must come before the casts to size_t, which would turn a negative result into a huge index.
  if (camera < 0) throw EVqSite("Unknown camera " + GUIDToString(camera_id));
  if (cameras_->ServerOf(size_t(camera)) != server_index_) {
    throw EVqVideoMonitoringInvalidServerID("Camera " + GUIDToString(camera_id) + " is not recorded by this server");
  }
  Subscription s;
  s.stream_id = stream;
  s.camera = size_t(camera);
  s.low = args->ReadBoolean("LowQuality");
  s.clip = cameras_->Clip(s.camera, s.low);
  IVqSessionPtr session = request ? request->GetSession() : nullptr;
  if (IVqLoginPtr login = session ? session->GetLogin() : nullptr) {
    s.login = login;
    // Tells a subscription that never had a login from one whose login has expired; the weak
    // pointer is empty in both cases, and Run ends only the second kind.
    s.has_login = true;
    s.user = login->GetLoginName();
    if (cameras_->StoppedFor(s.camera, s.user)) {
      throw EVqSite("Camera " + GUIDToString(camera_id) + " is stopped for user " + Printable(s.user));
    }
  }
  s.due = Clock().TickMs();
  s.ids = cameras_->Config(s.camera).frame_ids;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (s.ids != FrameIds::Stream && !s.clip->packets.empty()) {
      // The camera's timeline: the packet playing now, back to its key frame.
      const uint64_t interval = FrameIntervalMs(cameras_->Config(s.camera).fps);
      // The first start of a camera and quality sets the epoch and later ones find it, so all of
      // them share one timeline.
      const Epoch epoch = epochs_.try_emplace({s.camera, s.low}, Epoch{s.due, Clock().UTCNow()}).first->second;
      // With 25 fps, an epoch at tick 1000 and a start at 1500, the index is 500 / 40 = 12. In a
      // clip of 10 packets whose only key frame is packet 0, the loop steps back to index 10. The
      // due tick becomes 1000 + 10 * 40 = 1400, already past, so packets 10, 11 and 12 go out at
      // once and the next waits for 1520. The count in back ends the search in a clip without key
      // frames.
      uint64_t index = (s.due - epoch.tick) / interval;
      for (size_t back = 0; back < s.clip->packets.size() && index > 0 && !s.clip->packets[index % s.clip->packets.size()].key;
           ++back) {
        --index;
      }
      s.epoch = epoch.tick;
      s.epoch_time = epoch.time;
      s.index = index;
      s.first = index;
      s.next = size_t(index % s.clip->packets.size());
      s.due = epoch.tick + index * interval;
    }
    const size_t player = PlayerOf(s);
    auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                           [&](const Subscription& x) { return x.stream_id == stream; });
    // A restart replaces the entry in place, so it does not count against kMaxSubscriptions. It
    // may name another camera and so move to another player, which is why both players are
    // flagged.
    if (it != subscriptions_.end()) {
      changed_[PlayerOf(*it)] = true;  // its old player drops it
      *it = std::move(s);  // a new start on the same stream begins again at a key frame
    } else {
      if (subscriptions_.size() >= kMaxSubscriptions) throw EVqSite("Too many video streams");
      subscriptions_.push_back(std::move(s));
    }
    // Set under lock_, so the player either sees the new subscription in its scan or finds the
    // flag when it waits. A thread created below blocks on lock_ until this block ends.
    changed_[player] = true;
    while (players_.size() < kPlayers) players_.emplace_back([this, player = players_.size()] { Run(player); });
  }
  // All players wait on the one condition variable, so waking a single thread could reach the
  // wrong one.
  cv_.notify_all();
  // The subscription has been moved away by now, so the values are read again from args and
  // cameras_.
  Report("video of " + Printable(cameras_->Config(size_t(camera)).name) + (args->ReadBoolean("LowQuality") ? " (low)" : "") +
         " started on stream " + GUIDToString(stream) + " for host " + GUIDToString(args->ReadGUID("HostID")));
  return CreateVqData();
}

int VideoSource::SendStop(const TGUID& camera_id, const std::string& user) {
  std::vector<TGUID> streams;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The predicate is true for what stays. The partition keeps the removed entries intact at the
    // end, where their stream IDs can still be read; remove_if would leave unspecified values
    // there. When a user is named, subscriptions without a login stay.
    auto it = std::stable_partition(subscriptions_.begin(), subscriptions_.end(), [&](const Subscription& s) {
      return cameras_->Config(s.camera).id != camera_id || (!user.empty() && !(s.has_login && s.user == user));
    });
    for (auto i = it; i != subscriptions_.end(); ++i) streams.push_back(i->stream_id);
    subscriptions_.erase(it, subscriptions_.end());
  }
  // Writing happens after the lock is released, so it does not hold up the players.
  IVqStreamWriterControlPtr writer = output_->Get();
  for (const TGUID& stream : streams) {
    IVqDataPtr stop = CreateVqData();
    stop->WriteString("Command", "StopVideoMonitoringTCP");
    stop->WriteGUID("CameraID", camera_id);
    if (writer) writer->WriteTCPStream(stream, "VideoMonitoring", stop);
    Report("video stop sent on stream " + GUIDToString(stream));
  }
  return static_cast<int>(streams.size());
}

// The timelines in epochs_ and the player threads stay, so a camera started again later continues
// its old packet count.
void VideoSource::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  subscriptions_.clear();
}

size_t VideoSource::SubscriptionCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return subscriptions_.size();
}

IVqMemPtr VideoSource::BuildFrame(const Subscription& s, const ClipPacket& packet) const {
  const CameraConfig& c = cameras_->Config(s.camera);
  IVqMemPtr frame;
  if (c.codec == "mjpeg") {
    TVqNativeHeader header;
    header.Width = uint32_t(s.clip->width);
    header.Height = uint32_t(s.clip->height);
    header.Format = vfSTDMJPEG;
    std::vector<uint8_t> native = BuildNativeFrame(header, packet.bytes.data(), packet.bytes.size());
    frame = CreateVqMemFrom(native.data(), native.size());
  } else {
    // Any codec other than "mjpeg" and "h265" is framed as H.264.
    frame = CreateCustomVideoFrame(c.codec == "h265" ? vfCustomVideoH265 : vfCustomVideoH264, s.clip->width,
                                   s.clip->height, packet.bytes.data(), packet.bytes.size());
  }
  return frame;
}

// Expects Run to have already advanced index and frame_id for this packet. For index 11 at 25 fps
// the image time is epoch_time + 10 * 40 ms.
IVqDataPtr VideoSource::BuildRecord(const Subscription& s, const ClipPacket& packet, const IVqMemPtr& frame) const {
  const CameraConfig& c = cameras_->Config(s.camera);
  IVqDataPtr record = CreateVqData();
  record->WriteGUID("SiteID", site_id_);
  record->WriteGUID("CameraID", c.id);
  // On the camera's timeline: the packet sent is index - 1 packets after its packet 0.
  record->WriteUTCTime("ImageTime", s.ids != FrameIds::Stream
                                        ? s.epoch_time + TUTCTime(s.index - 1) * FrameIntervalMs(c.fps)
                                        : Clock().UTCNow());
  record->WriteInteger("OriginalSize", int32_t(packet.bytes.size()));
  record->WriteStringRaw("FrameType", "Image");
  record->WriteInteger("FrameID", s.frame_id);
  if (packet.key) record->WriteBoolean("KeyFrame", true);
  if (c.codec != "mjpeg") record->WriteBoolean("ReferenceFrame", true);
  record->WriteVqData("DisplaySettings")->WriteString("RotationType", c.rotation);
  record->WriteVqMem("Frame", frame);
  return record;
}

// Holds the lock except while waiting and while writing. Each pass sends at most one packet per
// subscription, so a stream that is behind catches up over several passes without a wait.
void VideoSource::Run(size_t player) {
  std::unique_lock<std::mutex> g(lock_);
  const auto mine = [player](const Subscription& s) { return PlayerOf(s) == player; };
  while (!stopping_) {
    // Streams of a login that has gone end here, as a server forgets a gone client.
    subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                        [&](const Subscription& s) {
                                          if (!mine(s) || !s.has_login) return false;
                                          IVqLoginPtr login = s.login.lock();
                                          return !login || !login->GetConnected();
                                        }),
                         subscriptions_.end());
    // Stays at the maximum when this player has no streams; it then waits without a time limit
    // until its flag is set.
    uint64_t due = UINT64_MAX;
    for (const Subscription& s : subscriptions_) {
      if (mine(s)) due = std::min(due, s.due);
    }
    if (due == UINT64_MAX) {
      changed_[player] = false;
      cv_.wait(g, [&] { return stopping_ || changed_[player]; });
      continue;
    }
    const uint64_t now = Clock().TickMs();
    if (now < due) {
      // Cleared just before the wait: the scan above has seen all changes so far, and only a later
      // one should cut the wait short, such as a new stream due earlier.
      changed_[player] = false;
      Clock().WaitUntil(cv_, g, due, [&] { return stopping_ || changed_[player]; });
      continue;
    }
    std::vector<Outgoing> out;
    // Streams of one camera numbered camera-wide get the same record for a packet, and streams
    // on its timeline the same frame: each built once.
    std::map<std::tuple<size_t, bool, int32_t>, IVqDataPtr> built;
    // The key includes the index because streams of one camera can be at different places while
    // one of them catches up.
    std::map<std::tuple<size_t, bool, uint64_t>, IVqMemPtr> frames;
    for (Subscription& s : subscriptions_) {
      if (!mine(s) || s.due > now) continue;
      const CameraConfig& c = cameras_->Config(s.camera);
      const ClipPacket& packet = s.clip->packets[s.next];
      s.next = (s.next + 1) % s.clip->packets.size();
      if (s.ids != FrameIds::Stream) {
        // Counting from the epoch keeps rounding and delays from adding up. Going from index 10 to
        // 11 with an epoch of 1000 and 40 ms gives 1440. If the stream began at index 10, this
        // packet gets FrameID 11 with camera numbering and 1 with subscription numbering.
        s.due = s.epoch + ++s.index * FrameIntervalMs(c.fps);  // on the camera's timeline, whatever the lag
        // The packet's index + 1, or its place in this subscription.
        s.frame_id = static_cast<int32_t>(s.ids == FrameIds::Camera ? s.index : s.index - s.first);
      } else {
        // At 25 fps a frame due at 5000 and handled at 5030 is followed by one due at 5040;
        // handled at 6100 it is over the limit, and the next is due at 6140.
        s.due = now - s.due > kMaxLagMs ? now + FrameIntervalMs(c.fps) : s.due + FrameIntervalMs(c.fps);
      }
      // Tested after the advance, so a cut camera's clip plays on unseen. Streams on the timeline
      // show a gap in FrameID afterwards, while a stream with its own count continues without one.
      if (cameras_->Cut(s.camera)) continue;
      if (s.ids == FrameIds::Stream) {
        ++s.frame_id;
        out.push_back({s.stream_id, BuildRecord(s, packet, BuildFrame(s, packet)), packet.key});
        continue;
      }
      // A new map entry is null, so the first stream to need the frame builds it and the others
      // reuse it.
      IVqMemPtr& frame = frames[{s.camera, s.low, s.index}];
      if (!frame) frame = BuildFrame(s, packet);
      // The frame can be shared but the record cannot, because FrameID differs between
      // subscriptions.
      if (s.ids == FrameIds::Subscription) {
        out.push_back({s.stream_id, BuildRecord(s, packet, frame), packet.key});
        continue;
      }
      IVqDataPtr& record = built[{s.camera, s.low, s.frame_id}];
      if (!record) record = BuildRecord(s, packet, frame);
      out.push_back({s.stream_id, record, packet.key});
    }
    IVqStreamWriterControlPtr writer = output_->Get();
    // Subscriptions may change during the writes; out holds its own stream IDs and record
    // pointers, so nothing below refers to the vector.
    g.unlock();
    if (writer) {
      for (Outgoing& o : out) writer->WriteTCPFrame(o.stream_id, "Video", o.record, o.key);
    }
    // Emptied before the lock is taken again, so that frame memory is not released while others
    // wait for it.
    out.clear();
    built.clear();
    frames.clear();
    g.lock();
  }
}

}  // namespace vq::tools
