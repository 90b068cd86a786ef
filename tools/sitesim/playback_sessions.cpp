/*
 * Plays made-up camera recordings: pictures are drawn from the time they stand for, encoded with
 * libx264 one second at a time and cached as groups. PlaybackRecordings decides by arithmetic
 * which server holds which second, so nothing is stored but the encoded groups. A playback session
 * answers locate and step requests directly, and for a play starts a thread that pushes one group
 * per datagram until it reaches a target, which the client moves on with "PlaybackStep".
 * AnswerPlaybackCall serves single pictures and the recording density from the same recordings. A
 * second of 0 means "nothing recorded" throughout.
 */
#include "sitesim/playback_sessions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/guid.h"
#include "data/vq_data.h"
#include "sitesim/request_log.h"
#include "sitesim/site_errors.h"
#include "video/av_codec.h"
#include "video/custom_frame.h"

namespace vq::tools {
namespace {

// Rounds down for times before 1970 too, where a plain % would round up: 1234 gives 1000, and -1
// gives -1 - 999 = -1000.
TUTCTime FloorSecond(TUTCTime t) { return t - ((t % 1000) + 1000) % 1000; }

// A 3x5 font for the time text: digits, ':' and '.', one row per 3 bits.
const uint8_t kGlyphs[12][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 2, 0, 2, 0}, {0, 0, 0, 0, 2},
};

// The picture of time t: a pattern that moves with the time, and the time in white on black.
void DrawPicture(AVFrame* frame, TUTCTime t) {
  const int w = frame->width;
  const int h = frame->height;
  // The pattern moves by one pixel per frame and starts over after w frames, so neighbouring
  // frames differ visibly.
  const int shift = static_cast<int>((t / PlaybackRecordings::kFrameMs) % w);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
    for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(((x + shift) * 255 / w + y) & 0xFF);
  }
  for (int plane = 1; plane <= 2; ++plane) {
    // In YUV 4:2:0 the two colour planes have half the width and half the height of the brightness
    // plane.
    for (int y = 0; y < h / 2; ++y) {
      uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
      for (int x = 0; x < w / 2; ++x) row[x] = static_cast<uint8_t>(plane == 1 ? 64 + x : 192 - y);
    }
  }
  const TTimeParts p = UTCTimeToUTCParts(t);
  // Entries are rows of kGlyphs, where 10 is the colon and 11 the dot. 09:05:07.3 becomes 0 9 10 0
  // 5 10 0 7 11 3.
  const int glyphs[] = {p.hour / 10, p.hour % 10,   10, p.minute / 10, p.minute % 10, 10,
                        p.second / 10, p.second % 10, 11, p.millisecond / 100};
  constexpr int kScale = 3;
  constexpr int kLeft = 4, kTop = 4;
  // A glyph takes four columns, three drawn and one as a gap, so ten glyphs at scale 3 are 120
  // pixels wide.
  const int text_w = static_cast<int>(std::size(glyphs)) * 4 * kScale;
  for (int y = kTop - 2; y < kTop + 5 * kScale + 2; ++y) {
    uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
    for (int x = kLeft - 2; x < kLeft + text_w && x < w; ++x) row[x] = 16;
  }
  for (size_t g = 0; g < std::size(glyphs); ++g) {
    for (int gy = 0; gy < 5; ++gy) {
      for (int gx = 0; gx < 3; ++gx) {
        // The highest of the three bits is the left column: a row value of 5 (binary 101) lights
        // columns 0 and 2 and leaves the middle one dark.
        if (((kGlyphs[glyphs[g]][gy] >> (2 - gx)) & 1) == 0) continue;
        for (int sy = 0; sy < kScale; ++sy) {
          for (int sx = 0; sx < kScale; ++sx) {
            const int x = kLeft + static_cast<int>(g) * 4 * kScale + gx * kScale + sx;
            const int y = kTop + gy * kScale + sy;
            // On a picture narrower than the text the rest is cut off instead of running into the
            // next row.
            if (x < w) frame->data[0][static_cast<ptrdiff_t>(y) * frame->linesize[0] + x] = 235;
          }
        }
      }
    }
  }
}

// One group of pictures from `second` on, encoded by a fresh libx264 encoder, so its first
// frame is an IDR frame with the parameter sets in front.
std::vector<IVqMemPtr> EncodeGroup(TUTCTime second, int width, int height) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) throw std::runtime_error("FFmpeg has no libx264 encoder");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  std::vector<IVqMemPtr> out;
  // Runs on the normal path and from the catch block, so the encoder, picture and packet are
  // released whichever step fails.
  auto cleanup = [&] {
    av_packet_free(&packet);
    av_frame_free(&frame);
    AVCodecClose(ctx);
    avcodec_free_context(&ctx);
  };
  try {
    if (!ctx || !frame || !packet) throw std::runtime_error("out of memory for the encoder");
    ctx->width = width;
    ctx->height = height;
    ctx->time_base = AVRational{1, PlaybackRecordings::kFramesPerSecond};
    ctx->framerate = AVRational{PlaybackRecordings::kFramesPerSecond, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->gop_size = PlaybackRecordings::kFramesPerSecond;
    // Without B-frames packets come out in the order the pictures went in, so the position in
    // `out` is the frame's index within the second. FrameItem relies on this, and on each frame
    // referring to the one before it.
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    if (AVCodecOpen(ctx, codec) < 0) throw std::runtime_error("libx264 does not open");
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = ctx->width;
    frame->height = ctx->height;
    if (av_frame_get_buffer(frame, 0) < 0) throw std::runtime_error("no picture buffer");
    auto drain = [&] {
      while (avcodec_receive_packet(ctx, packet) == 0) {
        out.push_back(CreateCustomVideoFrame(vfCustomVideoH264, ctx->width, ctx->height, packet->data,
                                             static_cast<size_t>(packet->size)));
        av_packet_unref(packet);
      }
    };
    for (int i = 0; i < PlaybackRecordings::kFramesPerSecond; ++i) {
      // The encoder may still hold a reference to the buffer of the previous picture. This gives
      // the frame a buffer of its own before it is drawn over.
      if (av_frame_make_writable(frame) < 0) throw std::runtime_error("picture buffer busy");
      DrawPicture(frame, second + i * PlaybackRecordings::kFrameMs);
      // Counted in units of time_base, so one step is one frame.
      frame->pts = i;
      if (avcodec_send_frame(ctx, frame) < 0) throw std::runtime_error("libx264 refused a picture");
      drain();
    }
    // A null picture tells the encoder that the input has ended; the drain after it collects
    // packets still held back.
    avcodec_send_frame(ctx, nullptr);
    drain();
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  // Callers index the group with any frame number below kFramesPerSecond without a further check,
  // so a short group must not get out of here.
  if (out.size() != static_cast<size_t>(PlaybackRecordings::kFramesPerSecond)) {
    throw std::runtime_error("libx264 gave " + std::to_string(out.size()) + " frames for a group");
  }
  return out;
}

// The item of frame `index` of the group at `second` for a camera.
IVqDataPtr FrameItem(const TGUID& camera, TUTCTime second, int index, const IVqMemPtr& frame) {
  // The item describes its place in the chain of frames: index 0 is the key frame and names no
  // reference, while index 3 names `second` as its key frame time and the time of frame 2 as its
  // reference. A null frame gives the description without the picture.
  const TUTCTime t = second + index * PlaybackRecordings::kFrameMs;
  IVqDataPtr item = CreateVqData();
  item->WriteGUID("SubDeviceID", camera);
  item->WriteUTCTime("TimeStamp", t);
  item->WriteString("StreamClass", "Video");
  item->WriteStringRaw("FrameType", "Image");
  if (index == 0) item->WriteBoolean("KeyFrame", true);
  item->WriteUTCTime("KeyFrameTime", second);
  item->WriteBoolean("ReferenceFrame", true);
  if (index > 0) item->WriteUTCTime("ReferenceFrameTime", t - PlaybackRecordings::kFrameMs);
  if (frame) {
    item->WriteVqMem("Frame", frame);
    item->WriteInteger("OriginalSize", static_cast<int32_t>(frame->GetSize()));
  }
  return item;
}

// One client's playback. Requests and datagrams change the state under lock_, and at most one
// pusher thread at a time reads it to send the recordings. The pusher owns a reference to the
// session, so the object outlives the thread's work, and the play has to be stopped for that
// reference to go.
class PlaybackSession final : public IVqSessionEvents, public std::enable_shared_from_this<PlaybackSession> {
 public:
  PlaybackSession(std::shared_ptr<PlaybackRecordings> recordings, int server, std::shared_ptr<RequestLog> log)
      : recordings_(std::move(recordings)), server_(server), log_(std::move(log)) {}
  ~PlaybackSession() override { StopPlay(); }

  void OnRequest(const IVqRequestPtr& request) override {
    if (log_) log_->Record(server_, request);
    const IVqDataPtr data = request->GetData() ? request->GetData() : CreateVqData();
    const std::string command = request->GetCommand();
    if (session_.expired()) session_ = request->GetSession();
    IVqDataPtr answer = CreateVqData();
    if (command == "OpenPlayback") {
      std::lock_guard<std::mutex> g(lock_);
      open_time_ = data->ReadUTCTime("Time");
      answer->WriteVqData("Features")->AddString("DoubleSpeedMultipler");
    } else if (command == "AddSubDevice") {
      const TGUID id = data->ReadGUID("SubDeviceID");
      // An unknown device or another category is not added, yet the request is still answered as
      // usual.
      if (data->ReadString("Category") == "Camera" && recordings_->Cameras()->Find(id) >= 0) {
        std::lock_guard<std::mutex> g(lock_);
        // Adding a camera twice must not make its frames go out twice.
        if (std::find(cameras_.begin(), cameras_.end(), id) == cameras_.end()) cameras_.push_back(id);
      }
      answer->WriteBoolean("NoMoreData", false);
      IVqDataPtr items = answer->WriteVqData("Items");
      TUTCTime open_time = 0;
      {
        std::lock_guard<std::mutex> g(lock_);
        open_time = open_time_;
      }
      // Locates just the camera being added, at the time given to "OpenPlayback". LocateItems
      // skips an ID that is no camera of the site, leaving the list empty.
      if (data->ReadBoolean("NeedLocate")) LocateItems(items, {id}, open_time, nullptr);
    } else if (command == "RemoveSubDevice") {
      const TGUID id = data->ReadGUID("SubDeviceID");
      std::lock_guard<std::mutex> g(lock_);
      cameras_.erase(std::remove(cameras_.begin(), cameras_.end(), id), cameras_.end());
    } else if (command == "LocateBackward") {
      const TUTCTime t = data->ReadUTCTime("Time");
      const IVqDataPtr image = data->IndexOf("ImageByTime") >= 0 ? data->ReadVqData("ImageByTime") : nullptr;
      answer->WriteBoolean("NoMoreData", false);
      LocateItems(answer->WriteVqData("Items"), Enabled(data), t, image);
    } else if (command == "StepForward" || command == "StepBackward") {
      Step(answer, Enabled(data), data->ReadUTCTime("ReferenceTime"), command == "StepForward");
    } else if (command == "PlayForward" || command == "PlayBackward") {
      StartPlay(data->ReadUTCTime("ReferenceTime"), data->ReadInteger("PlaybackID"), command == "PlayForward");
    } else if (command == "Stop") {
      StopPlay();
    } else if (command != "SetSpeedMultipler" && command != "SetBandwithLimit" && command != "SetMotionInfo") {
      throw EVqSite("Unknown command (" + command + ").");
    }
    request->SendResponse(answer);
  }

  void OnDatagram(const IVqDatagramPtr& datagram) override {
    const IVqDataPtr data = datagram->GetData();
    if (datagram->GetCommand() != "PlaybackStep" || !data) return;
    std::lock_guard<std::mutex> g(lock_);
    // A step meant for an earlier play can arrive after a new one has started; the ID keeps it
    // from moving the new play's target.
    if (data->ReadInteger("PlaybackID") != playback_id_) return;
    target_ = data->ReadUTCTime("Time");
    cv_.notify_all();
  }

  void OnDisconnect(const IVqSessionPtr&) override { StopPlay(); }

 private:
  // The added cameras less the request's "DisabledDevices".
  std::vector<TGUID> Enabled(const IVqDataPtr& request) {
    const std::vector<TGUID> disabled =
        request->IndexOf("DisabledDevices") >= 0 ? request->ReadVqData("DisabledDevices")->ReadGUIDs() : std::vector<TGUID>{};
    std::lock_guard<std::mutex> g(lock_);
    std::vector<TGUID> enabled;
    for (const TGUID& id : cameras_) {
      if (std::find(disabled.begin(), disabled.end(), id) == disabled.end()) enabled.push_back(id);
    }
    return enabled;
  }

  // The group up to the last frame at or before t, per camera; a no-data item where this
  // server has nothing before t. With `image`, only that frame (its picture on request).
  void LocateItems(const IVqDataPtr& items, const std::vector<TGUID>& cameras, TUTCTime t, const IVqDataPtr& image) {
    const TUTCTime second = recordings_->PrevRecorded(server_, FloorSecond(t));
    // The frame number within the group, capped at its last frame. If t lies in a recorded second,
    // it is the frame showing at t; if t falls in a gap, the nearest earlier group is used and the
    // division gives far too large a number, which the cap turns into the final frame.
    const int last = second == 0 ? -1
                                 : static_cast<int>(std::min<TUTCTime>(PlaybackRecordings::kFramesPerSecond - 1,
                                                                       (t - second) / PlaybackRecordings::kFrameMs));
    auto group = second == 0 ? nullptr : recordings_->Group(second);
    for (const TGUID& camera : cameras) {
      if (recordings_->Cameras()->Find(camera) < 0) continue;
      if (!group) {
        IVqDataPtr item = items->AddVqData();
        item->WriteGUID("SubDeviceID", camera);
        item->WriteBoolean("NoData", true);
        continue;
      }
      // With "ImageByTime" the client gets one item per camera, and the picture itself goes along
      // when "WriteFrameData" is set.
      if (image) {
        items->AddVqData(FrameItem(camera, second, last, image->ReadBoolean("WriteFrameData") ? (*group)[size_t(last)] : nullptr));
        continue;
      }
      for (int i = 0; i <= last; ++i) items->AddVqData(FrameItem(camera, second, i, (*group)[size_t(i)]));
    }
  }

  // The group of the first frame after (forward) or the last before (backward) the time.
  void Step(const IVqDataPtr& answer, const std::vector<TGUID>& cameras, TUTCTime t, bool forward) {
    const TUTCTime s0 = FloorSecond(t);
    const TUTCTime last_frame = (PlaybackRecordings::kFramesPerSecond - 1) * PlaybackRecordings::kFrameMs;
    TUTCTime second;
    if (forward) {
      // The group around t is used again while it still has a frame after t; from its last frame
      // on, the search starts at the next second. The whole group is sent, including frames at or
      // before t, as later frames need the earlier ones for decoding.
      second = recordings_->Recorded(server_, s0) && t < s0 + last_frame ? s0 : recordings_->NextRecorded(server_, s0 + 1000);
    } else {
      // Exactly on a second there is no earlier frame in that group: t = 5000 searches from 4000
      // down, while t = 5001 still uses the group at 5000.
      second = recordings_->Recorded(server_, s0) && t > s0 ? s0 : recordings_->PrevRecorded(server_, s0 - 1000);
    }
    answer->WriteBoolean("NoMoreData", second == 0);
    IVqDataPtr items = answer->WriteVqData("Items");
    if (second == 0) return;
    auto group = recordings_->Group(second);
    for (const TGUID& camera : cameras) {
      for (int i = 0; i < PlaybackRecordings::kFramesPerSecond; ++i) {
        items->AddVqData(FrameItem(camera, second, i, (*group)[size_t(i)]));
      }
    }
  }

  void StartPlay(TUTCTime reference, int32_t playback_id, bool forward) {
    // The old pusher must have ended before the new state is set, or it would go on with the new
    // ID and target. This comes before the lock because StopPlay takes lock_ itself.
    StopPlay();
    std::lock_guard<std::mutex> g(lock_);
    playback_id_ = playback_id;
    // The first target is three seconds from the reference in the direction of play; past it, the
    // pusher waits for a "PlaybackStep".
    target_ = forward ? reference + 3000 : reference - 3000;
    stopping_ = false;
    // The thread keeps the session alive through `self` until Push returns.
    pusher_ = std::thread([self = shared_from_this(), reference, forward] { self->Push(reference, forward); });
  }

  void StopPlay() {
    std::thread pusher;
    {
      std::lock_guard<std::mutex> g(lock_);
      stopping_ = true;
      cv_.notify_all();
      // Taking the thread out under the lock means that of two callers one joins it and the other
      // finds nothing to do. The join itself has to wait until the lock is released, since Push
      // needs the lock to see stopping_.
      pusher = std::move(pusher_);
    }
    if (!pusher.joinable()) return;
    // If the pusher drops the last reference to the session, the destructor runs on the pusher's
    // own thread. A thread cannot join itself, and destroying a joinable std::thread ends the
    // program, so it is detached.
    if (pusher.get_id() == std::this_thread::get_id()) {
      pusher.detach();
    } else {
      pusher.join();
    }
  }

  void Send(const IVqDataPtr& doc) {
    if (IVqSessionPtr session = session_.lock()) {
      try {
        session->SendDatagram("PlaybackData", doc);
      } catch (const std::exception&) {
        // The link is gone; the disconnect stops the play.
      }
    }
  }

  // One datagram per recorded second of this server, up to the target, then a wait for the
  // next "PlaybackStep".
  void Push(TUTCTime reference, bool forward) {
    TUTCTime cursor = FloorSecond(reference);
    std::unique_lock<std::mutex> g(lock_);
    while (!stopping_) {
      // The state is copied for one round so that encoding and sending run without the lock. A
      // camera added or removed meanwhile counts from the next round on.
      const TUTCTime target = target_;
      const std::vector<TGUID> cameras = cameras_;
      const int32_t id = playback_id_;
      g.unlock();
      const TUTCTime second = forward ? recordings_->NextRecorded(server_, cursor) : recordings_->PrevRecorded(server_, cursor);
      IVqDataPtr doc = CreateVqData();
      doc->WriteInteger("PlaybackID", id);
      // Tells whether the next recorded group lies wholly past the target. Forward to 13000, the
      // group at 13000 is still sent and 14000 is beyond; backward to 10000, the group at 10000 is
      // sent and 9000 is beyond, since 9000 + 1000 <= 10000.
      const bool beyond = second != 0 && (forward ? second > target : second + 1000 <= target);
      // Nothing to show before the target: an empty closing datagram says so, and names where
      // recordings go on if there are more in this direction.
      if (second == 0 || beyond) {
        doc->WriteBoolean("NoMoreData", second == 0);
        doc->WriteUTCTime("Time", target);
        doc->WriteBoolean("Last", true);
        if (second != 0) doc->WriteUTCTime("NextTimeAfterReload", second);
        doc->WriteVqData("Items");
        Send(doc);
        g.lock();
        // Compares with the target this round began with, so a step that arrived while the lock
        // was released is noticed at once and not waited for. The cursor stays, and the same
        // search is repeated with the new target.
        cv_.wait(g, [&] { return stopping_ || target_ != target; });
        continue;
      }
      const TUTCTime end = second + (PlaybackRecordings::kFramesPerSecond - 1) * PlaybackRecordings::kFrameMs;
      // Set when this group reaches the target, which ends the batch. "Time" then reports the
      // target itself; otherwise it is the far edge of the group in the direction of play.
      const bool last = forward ? end >= target : second <= target;
      doc->WriteBoolean("NoMoreData", false);
      doc->WriteUTCTime("Time", last ? target : (forward ? end : second));
      doc->WriteBoolean("Last", last);
      if (last) doc->WriteUTCTime("NextTimeAfterReload", forward ? second + 1000 : second - 1000);
      IVqDataPtr items = doc->WriteVqData("Items");
      auto group = recordings_->Group(second);
      for (const TGUID& camera : cameras) {
        for (int i = 0; i < PlaybackRecordings::kFramesPerSecond; ++i) {
          items->AddVqData(FrameItem(camera, second, i, (*group)[size_t(i)]));
        }
      }
      Send(doc);
      // Moves past the group just sent, so it is not found again in the next round.
      cursor = forward ? second + 1000 : second - 1000;
      g.lock();
      if (last) cv_.wait(g, [&] { return stopping_ || target_ != target; });
    }
  }

  const std::shared_ptr<PlaybackRecordings> recordings_;
  const int server_;
  const std::shared_ptr<RequestLog> log_;
  std::weak_ptr<IVqSession> session_;  // set by the first request, on the reader thread, before any play
  // Guards the members below, which the request handlers share with the pusher thread.
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<TGUID> cameras_;
  TUTCTime open_time_ = 0;  // "Time" of "OpenPlayback": where an added camera is located
  int32_t playback_id_ = 0;
  // How far the pusher may send; a new value wakes it from its wait.
  TUTCTime target_ = 0;
  bool stopping_ = false;
  std::thread pusher_;
};

}  // namespace

PlaybackRecordings::PlaybackRecordings(std::shared_ptr<CameraSite> cameras, int servers, TUTCTime now, int width,
                                       int height)
    : cameras_(std::move(cameras)), servers_(std::max(1, servers)), width_(width), height_(height) {
  // The recordings end at the start of the current period and reach back one hour. Both ends are
  // fixed here and do not move on while the server runs.
  end_ = now - now % kPeriodMs;
  begin_ = end_ - 3600000;
}

// Servers take the periods in turn, and only the first kRecordedMs of a period are recorded. With
// three servers, period 7 belongs to server 7 % 3 = 1. A time that is not a whole second is never
// recorded, so callers round with FloorSecond first.
bool PlaybackRecordings::Recorded(int server, TUTCTime second) const {
  if (second < begin_ || second >= end_ || second % 1000 != 0) return false;
  const TUTCTime period = second / kPeriodMs;
  return second - period * kPeriodMs < kRecordedMs && period % servers_ == server;
}

TUTCTime PlaybackRecordings::NextRecorded(int server, TUTCTime second) const {
  // The given second itself counts as a result, so a caller that wants a later one has to add 1000
  // first. A time before the window starts at begin_.
  for (TUTCTime s = std::max(FloorSecond(second), begin_); s < end_; s += 1000) {
    if (Recorded(server, s)) return s;
  }
  return 0;
}

TUTCTime PlaybackRecordings::PrevRecorded(int server, TUTCTime second) const {
  // Also includes the given second. end_ is exclusive, so the last candidate is one second before
  // it.
  for (TUTCTime s = std::min(FloorSecond(second), end_ - 1000); s >= begin_; s -= 1000) {
    if (Recorded(server, s)) return s;
  }
  return 0;
}

std::shared_ptr<const std::vector<IVqMemPtr>> PlaybackRecordings::Group(TUTCTime second) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = groups_.find(second);
    if (it != groups_.end()) return it->second;
  }
  // Encoding is slow and runs without the lock. Two threads may therefore encode the same second;
  // emplace keeps the group stored first, and both get that one.
  auto group = std::make_shared<const std::vector<IVqMemPtr>>(EncodeGroup(second, width_, height_));
  std::lock_guard<std::mutex> g(lock_);
  // Makes room by dropping one entry. A caller still using that group is not disturbed, as it
  // holds a shared pointer.
  if (groups_.size() >= kMaxCachedGroups) groups_.erase(groups_.begin());
  return groups_.emplace(second, std::move(group)).first->second;
}

int PlaybackRecordings::RecorderOf(TUTCTime second) const {
  for (int server = 0; server < servers_; ++server) {
    if (Recorded(server, second)) return server;
  }
  return -1;
}

TUTCTime PlaybackRecordings::RecordedWithin(TUTCTime from, TUTCTime to) const {
  // Clipped to the recorded window first; an empty or reversed range then adds nothing and gives
  // 0.
  from = std::max(from, begin_);
  to = std::min(to, end_);
  TUTCTime recorded = 0;
  // Every period is recorded on one server or another: the site's recordings are the periods'
  // first 20 s.
  for (TUTCTime period = from - ((from % kPeriodMs) + kPeriodMs) % kPeriodMs; period < to; period += kPeriodMs) {
    // The overlap of the range with the recorded part of this period. A range that opens 15 s into
    // a period and runs past the 20 s gets 5000 from it.
    const TUTCTime a = std::max(from, period), b = std::min(to, period + kRecordedMs);
    if (b > a) recorded += b - a;
  }
  return recorded;
}

std::pair<TUTCTime, int> PlaybackRecordings::FrameAtOrBefore(TUTCTime t) const {
  const TUTCTime floor = FloorSecond(t);
  TUTCTime second = 0;
  // Looks across the whole site: the latest recorded second of any server wins.
  for (int server = 0; server < servers_; ++server) second = std::max(second, PrevRecorded(server, floor));
  if (second == 0) return {0, -1};
  // If t falls in a gap, the answer is the last frame of the group before it. Without any
  // recording the pair is {0, -1}, so callers must test the second before using the index.
  const int index = second == floor ? static_cast<int>((t - second) / kFrameMs) : kFramesPerSecond - 1;
  return {second, std::min(index, kFramesPerSecond - 1)};
}

namespace {

// More picture requests than a phone's screen shows cameras are refused.
constexpr int32_t kMaxPictureRequests = 256;

int32_t CheckedPictureCount(const IVqDataPtr& list) {
  // A missing list counts as empty. The limit is checked before any group is encoded or copied
  // into an answer.
  const int32_t count = list ? list->GetCount() : 0;
  if (count > kMaxPictureRequests) {
    throw EVqSite("Too many pictures asked for at once (" + std::to_string(count) + ", at most " +
                  std::to_string(kMaxPictureRequests) + ").");
  }
  return count;
}

// The frames of the group at `second` from its key frame to frame `last`.
IVqDataPtr GroupFrames(PlaybackRecordings& recordings, const TGUID& camera, TUTCTime second, int last) {
  IVqDataPtr frames = CreateVqData();
  auto group = recordings.Group(second);
  // Starts at the key frame because each later frame builds on the one before; frame `last` could
  // not be decoded alone.
  for (int i = 0; i <= last; ++i) frames->AddVqData(FrameItem(camera, second, i, (*group)[size_t(i)]));
  return frames;
}

IVqDataPtr AnswerServerAndTime(PlaybackRecordings& recordings, const TGUID& site_id, const IVqDataPtr& request) {
  if (request->IndexOf("Cameras") < 0) throw EVqSite("The picture request names no cameras.");
  const TUTCTime wanted = request->ReadUTCTime("ImageTime");
  const bool only_where = request->ReadBoolean("OnlyTimeAndServerInfo");
  const IVqDataPtr cameras = request->ReadVqData("Cameras");
  IVqDataPtr answer = CreateVqData();
  const int32_t count = CheckedPictureCount(cameras);
  for (int32_t i = 0; i < count; ++i) {
    const IVqDataPtr entry = cameras->ReadVqData(i);
    const TGUID camera = entry->ReadGUID("CameraID");
    // Unknown cameras are left out, so the answer can be shorter than the request, and its items
    // carry "CameraID" to be matched by.
    if (recordings.Cameras()->Find(camera) < 0) continue;
    auto [second, index] = recordings.FrameAtOrBefore(wanted);
    // Falls back to the key frame, which makes "ImageTime" the start of the second and the picture
    // data a single frame.
    if (second != 0 && entry->ReadBoolean("KeyOnly")) index = 0;
    IVqDataPtr item = answer->AddVqData();
    item->WriteGUID("CameraID", camera);
    item->WriteUTCTime("ImageTime", second == 0 ? 0 : second + index * PlaybackRecordings::kFrameMs);
    item->WriteGUID("SiteID", site_id);
    if (second == 0) continue;
    // FrameAtOrBefore returned a second recorded by one of the servers, so RecorderOf finds it and
    // does not return -1.
    item->WriteGUID("ServerID", recordings.Cameras()->ServerID(recordings.RecorderOf(second)));
    if (!only_where) item->WriteVqData("ImageData", GroupFrames(recordings, camera, second, index));
  }
  return answer;
}

IVqDataPtr AnswerPictures(PlaybackRecordings& recordings, int server, const IVqDataPtr& request) {
  IVqDataPtr answer = CreateVqData();
  const int32_t count = CheckedPictureCount(request);
  for (int32_t i = 0; i < count; ++i) {
    const IVqDataPtr entry = request->ReadVqData(i);
    const TGUID camera = entry->ReadGUID("CameraID");
    const TUTCTime t = entry->ReadUTCTime("Time");
    const TUTCTime second = FloorSecond(t);
    if (recordings.Cameras()->Find(camera) < 0 || !recordings.Recorded(server, second)) {
      // An empty entry holds the place, because these answers are matched to the request by
      // position. Unlike the site-wide call, this one does not fall back to an earlier second or
      // another server.
      answer->AddVqData();
      continue;
    }
    const int index = static_cast<int>(std::min<TUTCTime>((t - second) / PlaybackRecordings::kFrameMs,
                                                          PlaybackRecordings::kFramesPerSecond - 1));
    answer->AddVqData(GroupFrames(recordings, camera, second, index));
  }
  return answer;
}

// A time bar's pixels at most (what a phone's screen could show many times over).
constexpr int32_t kMaxDensityPixels = 65535;

IVqDataPtr AnswerEventDensity(PlaybackRecordings& recordings, const IVqDataPtr& request) {
  const int32_t ms_per_pixel = request->ReadInteger("MilliSecondsPerPixel", 0);
  // The value is a divisor below, so zero must not get through.
  if (ms_per_pixel < 1) throw EVqSite("An event density needs at least one millisecond per pixel.");
  if (request->IndexOf("SubDevices") < 0) throw EVqSite("The event density request names no sub-devices.");
  const IVqDataPtr devices = request->ReadVqData("SubDevices");
  IVqDataPtr answer = CreateVqData();
  IVqDataPtr list = answer->WriteVqData("SubDevices");
  for (int i = 0; i < devices->GetCount(); ++i) {
    // Each device's GUID is the name of its entry, not a field inside it.
    const std::optional<TGUID> id = TryStringToGUID(devices->GetName(i));
    if (!id) throw EVqSite("An event density names a sub-device by no GUID.");
    const IVqDataPtr device = devices->ReadVqData(i);
    const TUTCTime start = device->ReadUTCTime("StartTime", 0);
    const int32_t pixels = device->ReadInteger("PixelCount", 0);
    if (pixels < 1 || pixels > kMaxDensityPixels) {
      throw EVqSite("An event density covers 1 to " + std::to_string(kMaxDensityPixels) + " pixels, not " +
                    std::to_string(pixels) + ".");
    }
    std::vector<uint8_t> data(size_t(pixels), 0);
    // An unknown device still gets its row, with every pixel 0.
    if (recordings.Cameras()->Find(*id) >= 0) {
      for (int32_t p = 0; p < pixels; ++p) {
        // Widened before multiplying: pixel 50000 at 60000 ms per pixel is 3000000000 ms, more
        // than 32 signed bits hold.
        const TUTCTime from = start + TUTCTime(p) * ms_per_pixel;
        const TUTCTime recorded = recordings.RecordedWithin(from, from + ms_per_pixel);
        if (recorded == 0) continue;
        // The share of the pixel's time that is recorded, in percent; a recorded moment is never 0.
        data[size_t(p)] = uint8_t(std::max<TUTCTime>(1, recorded * 100 / ms_per_pixel));
      }
    }
    IVqDataPtr item = list->AddVqData();
    item->WriteGUID("SubDeviceID", *id);
    item->WriteRawData("Data", data);
  }
  return answer;
}

}  // namespace

IVqDataPtr AnswerPlaybackCall(PlaybackRecordings& recordings, int server_index, const TGUID& site_id,
                              const std::string& procedure, const IVqDataPtr& arguments) {
  // Missing arguments are treated as an empty document, so the handlers can read fields without a
  // null test.
  const IVqDataPtr request = arguments ? arguments : CreateVqData();
  if (procedure == "GetSimapleImageServerAndTime") return AnswerServerAndTime(recordings, site_id, request);
  if (procedure == "GetSimapleImage") return AnswerPictures(recordings, server_index, request);
  if (procedure == "ClearSimpleImageCache") return CreateVqData();
  if (procedure == "GetEventList") return AnswerEventDensity(recordings, request);
  // Null means the procedure is not one of these, which sets it apart from an empty answer.
  return nullptr;
}

TVqSessionAdmission PlaybackSessions::OnSessionConnecting(const TVqSessionInfo&, const IVqDataPtr&) {
  TVqSessionAdmission admission;
  // Each connection gets its own play state, while the recordings with their cached groups are
  // shared.
  admission.Events = std::make_shared<PlaybackSession>(recordings_, server_index_, log_);
  return admission;
}

}  // namespace vq::tools
