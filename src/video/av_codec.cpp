/*
 * Wraps FFmpeg's codec calls: contexts are opened and closed under one lock, result codes can be
 * turned into exceptions, and compressed bytes become pictures. A decode copies the bytes into a
 * reference-counted packet buffer, sends the packet, drops the packet's reference and asks for one
 * picture. Decode failures come back as return values, while opening with a null argument throws.
 * Decoding takes no lock here, so callers must not use one context from two threads at once.
 */
#include "video/av_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "core/debug_log.h"

namespace vq {

namespace {

std::mutex& CodecLock() {
  static std::mutex lock;
  return lock;
}

std::once_flag g_init_once;

// FFmpeg writes to stderr by default, including the encoders' statistics at every close; a
// service's stderr is the journal. Warnings and errors go to the debug log instead, the rest is
// dropped. Lines may arrive in pieces; each piece becomes a line of its own.
void LogFFmpegMessage(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  // FFmpeg keeps in this flag whether the next piece starts a new line and needs a prefix. It is
  // per thread so that threads logging at once do not disturb each other.
  thread_local int print_prefix = 1;
  char line[1024];
  if (av_log_format_line2(avcl, level, format, args, line, sizeof(line), &print_prefix) < 0) return;
  // The call above returns the length the whole text would need, which can exceed the 1024 bytes,
  // so the length is taken from what is really in the buffer.
  size_t n = strnlen(line, sizeof(line));
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  if (n == 0) return;
  DebugPrintFmt("FFmpeg %s: %.*s", level <= AV_LOG_ERROR ? "error" : "warning", static_cast<int>(n), line);
}

}  // namespace

EAVCodecError::EAVCodecError(int32_t code)
    : EAVCodecException("AVCodec error code: " + std::to_string(code)), FErrorCode(code) {}

EAVCodecError::EAVCodecError(int32_t code, std::string message)
    : EAVCodecException(std::move(message)), FErrorCode(code) {}

EAVCodecInvalidArgument::EAVCodecInvalidArgument() : EAVCodecError(22, "AVCodec error: Invalid argument") {}

EAVCodecNoMemory::EAVCodecNoMemory() : EAVCodecError(12, "AVCodec error: Not enough memory") {}

// Both signs are matched because FFmpeg returns negated errno values. These two lose their sign:
// -22 arrives as an exception whose ErrorCode() is 22, while -5 stays -5. A positive count, such
// as a number of bytes, would throw too.
void CheckAVError(int32_t code) {
  switch (code) {
    case 0:
      return;
    case 12:
    case -12:
      throw EAVCodecNoMemory();
    case 22:
    case -22:
      throw EAVCodecInvalidArgument();
    default:
      throw EAVCodecError(code);
  }
}

void CheckAVAllocated(const void* p) {
  if (p == nullptr) throw EAVCodecNoMemory();
}

int32_t AVCodecOpen(AVCodecContext* ctx, const AVCodec* codec) { return AVCodecOpen2(ctx, codec, nullptr); }

int32_t AVCodecOpen2(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) {
  if (ctx == nullptr || codec == nullptr) throw EAVCodecInvalidArgument();
  std::lock_guard<std::mutex> guard(CodecLock());
  return avcodec_open2(ctx, codec, options);
}

int32_t AVCodecClose(AVCodecContext* ctx) {
  if (ctx == nullptr) return 0;
  std::lock_guard<std::mutex> guard(CodecLock());
  return avcodec_close(ctx);
}

bool InitAVCodec() {
  bool did = false;
  // A second thread arriving during the first run waits here, so the log callback is installed by
  // the time any call returns.
  std::call_once(g_init_once, [&] {
    CodecLock();
    av_log_set_callback(LogFFmpegMessage);
    did = true;
  });
  return did;
}

void DoneAVCodec() {}

AVCodecContext* avcodec_alloc_context(const AVCodec* codec) {
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx != nullptr) ctx->max_pixels = kMaxDecodedPixels;
  return ctx;
}

int32_t avcodec_open(AVCodecContext* ctx, const AVCodec* codec) {
  AVDictionary* options = nullptr;
  int32_t r = AVCodecOpen2(ctx, codec, &options);
  av_dict_free(&options);
  return r;
}

int32_t avcodec_decode_video(AVCodecContext* ctx, AVFrame* frame, int32_t& got_picture, const void* data,
                             int32_t size) {
  // Lives for this call only; a decoder that keeps the packet holds its own reference, so the
  // memory outlasts this object where needed.
  TVqPacketBuffer once;
  return avcodec_decode_video(ctx, frame, got_picture, data, size, once);
}

TVqPacketBuffer::~TVqPacketBuffer() {
  av_packet_free(&FPacket);
  av_buffer_unref(&FBuffer);
}

AVPacket* TVqPacketBuffer::Fill(const void* data, int32_t size) {
  // Size plus padding must still fit in an int; the decode routine reports a larger size as out of
  // memory.
  if (size < 0 || size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return nullptr;
  if (FPacket == nullptr && (FPacket = av_packet_alloc()) == nullptr) return nullptr;
  // Must come before the writable check: a reference still held by our own packet would make the
  // buffer look shared and force a new allocation.
  av_packet_unref(FPacket);
  const size_t needed = static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE;
  if (FBuffer == nullptr || !av_buffer_is_writable(FBuffer) || FBuffer->size < needed) {
    av_buffer_unref(&FBuffer);
    // A quarter more than asked: a stream's frames vary in size, and a buffer that just fits
    // would be replaced by the next slightly larger frame.
    const size_t room = needed + std::min<size_t>(static_cast<size_t>(size) / 4, size_t{INT32_MAX} - needed);
    // With 64 bytes of padding, 1000 bytes need 1064 and get 1064 + 250 = 1314, so a next frame of
    // up to 1250 bytes fits. The second limit keeps the room within INT32_MAX.
    FBuffer = av_buffer_alloc(room);
    if (FBuffer == nullptr) return nullptr;
  }
  if (size > 0) std::memcpy(FBuffer->data, data, static_cast<size_t>(size));
  // Zeroed on every fill because the memory is reused and may hold bytes of a longer earlier frame
  // here.
  std::memset(FBuffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  FPacket->buf = av_buffer_ref(FBuffer);
  if (FPacket->buf == nullptr) return nullptr;
  FPacket->data = FBuffer->data;
  FPacket->size = size;
  return FPacket;
}

void TVqPacketBuffer::Release() {
  if (FPacket != nullptr) av_packet_unref(FPacket);
}

size_t TVqPacketBuffer::GetCapacity() const { return FBuffer != nullptr ? FBuffer->size : 0; }

const uint8_t* TVqPacketBuffer::GetMemory() const { return FBuffer != nullptr ? FBuffer->data : nullptr; }

int32_t avcodec_decode_video(AVCodecContext* ctx, AVFrame* frame, int32_t& got_picture, const void* data,
                             int32_t size, TVqPacketBuffer& buffer) {
  if (size < 0 || (size > 0 && data == nullptr)) return AVERROR(EINVAL);
  AVPacket* packet = buffer.Fill(data, size);
  if (packet == nullptr) return AVERROR(ENOMEM);
  int32_t result = avcodec_send_packet(ctx, packet);
  // A decoder that keeps the packet took a reference of its own (the buffer is then not
  // written over); this one goes.
  buffer.Release();
  if (result < 0) return result;
  result = avcodec_receive_frame(ctx, frame);
  // No picture yet, which is not a failure. On other errors got_picture keeps the caller's value,
  // so callers should set it to 0 first.
  if (result == AVERROR(EAGAIN)) {
    got_picture = 0;
    return 0;
  }
  if (result >= 0) got_picture = 1;
  return result;
}

void FreeAndUnrefFrame(AVFrame*& frame) {
  if (frame != nullptr) av_frame_free(&frame);
  frame = nullptr;
}

SwsContext* CreateScaler(int32_t src_width, int32_t src_height, int32_t src_format, int32_t dst_width,
                         int32_t dst_height, int32_t dst_format, int32_t flags) {
  bool full_range = true;
  switch (src_format) {
    case AV_PIX_FMT_YUVJ420P: src_format = AV_PIX_FMT_YUV420P; break;
    case AV_PIX_FMT_YUVJ422P: src_format = AV_PIX_FMT_YUV422P; break;
    case AV_PIX_FMT_YUVJ444P: src_format = AV_PIX_FMT_YUV444P; break;
    case AV_PIX_FMT_YUVJ440P: src_format = AV_PIX_FMT_YUV440P; break;
    case AV_PIX_FMT_YUVJ411P: src_format = AV_PIX_FMT_YUV411P; break;
    default: full_range = false; break;
  }
  SwsContext* sws = sws_getContext(src_width, src_height, static_cast<AVPixelFormat>(src_format), dst_width,
                                   dst_height, static_cast<AVPixelFormat>(dst_format), flags, nullptr, nullptr,
                                   nullptr);
  if (sws == nullptr || !full_range) return sws;
  int *inv_table = nullptr, *table = nullptr;
  int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
  // Only the source range is changed, to 1 (full, luma 0 to 255); the other settings are read
  // first and written back as they were. If they cannot be read, the scaler is still returned,
  // with its default range.
  if (sws_getColorspaceDetails(sws, &inv_table, &src_range, &table, &dst_range, &brightness, &contrast,
                               &saturation) >= 0) {
    sws_setColorspaceDetails(sws, inv_table, 1, table, dst_range, brightness, contrast, saturation);
  }
  return sws;
}

AVFrame* CreateAndAllocFrame(int32_t width, int32_t height, int32_t av_pixel_format, int32_t align) {
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) return nullptr;
  frame->width = width;
  frame->height = height;
  frame->format = av_pixel_format;
  // av_frame_get_buffer works out the plane sizes from width, height and format, so these are set
  // before it.
  if (width <= 0 || height <= 0 || av_frame_get_buffer(frame, align) < 0) {
    av_frame_free(&frame);
    return nullptr;
  }
  return frame;
}

}  // namespace vq
