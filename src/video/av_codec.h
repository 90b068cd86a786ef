// Every use of FFmpeg's codec layer goes through these routines: FFmpeg result codes become
// exceptions, codec contexts are opened and closed one at a time under the process-wide codec
// lock, and one compressed frame is decoded in one call.
//
// FFmpeg types appear only as forward-declared structs; the FFmpeg headers stay in the .cpp
// files that need them.
#pragma once

#include <cstdint>

#include "core/exception.h"

struct AVCodec;
struct AVCodecContext;
struct AVBufferRef;
struct AVDictionary;
struct AVPacket;
struct AVFrame;

struct SwsContext;

namespace vq {

VQ_DECLARE_EXCEPTION(EAVCodecException, Exception);

// An FFmpeg result code as an exception; ErrorCode() is the code as given.
class EAVCodecError : public EAVCodecException {
 public:
  explicit EAVCodecError(int32_t code);
  EAVCodecError(int32_t code, std::string message);
  const char* ClassName() const noexcept override { return "EAVCodecError"; }
  int32_t ErrorCode() const noexcept { return FErrorCode; }

 private:
  int32_t FErrorCode;
};

// "AVCodec error: Invalid argument", code 22.
class EAVCodecInvalidArgument : public EAVCodecError {
 public:
  EAVCodecInvalidArgument();
  const char* ClassName() const noexcept override { return "EAVCodecInvalidArgument"; }
};

// "AVCodec error: Not enough memory", code 12.
class EAVCodecNoMemory : public EAVCodecError {
 public:
  EAVCodecNoMemory();
  const char* ClassName() const noexcept override { return "EAVCodecNoMemory"; }
};

// Returns for 0; 12/-12 raise EAVCodecNoMemory, 22/-22 EAVCodecInvalidArgument, any other value
// EAVCodecError "AVCodec error code: <code>". Only for calls whose success value is exactly 0.
void CheckAVError(int32_t code);
// Raises EAVCodecNoMemory when p is nullptr.
void CheckAVAllocated(const void* p);

// Open and close a codec context under the codec lock; FFmpeg's result is returned unchanged.
// A null context or codec raises EAVCodecInvalidArgument before the lock is taken. The lock is
// innermost: it is held for the one FFmpeg call and nothing else.
int32_t AVCodecOpen(AVCodecContext* ctx, const AVCodec* codec);
int32_t AVCodecOpen2(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options);
// A null context returns 0 without the lock. The caller frees the context afterwards.
int32_t AVCodecClose(AVCodecContext* ctx);

// The largest picture a decoder accepts (8K UHD): a hostile stream header cannot make the
// decoder allocate pictures of gigabytes.
inline constexpr int64_t kMaxDecodedPixels = 8192LL * 4320;

// Start-up: runs its work once however often it is called (FFmpeg 5 registers its codecs and
// filters by itself; the lock is a process-wide static). Returns true for the call that did it.
bool InitAVCodec();
void DoneAVCodec();

// avcodec_alloc_context3 for codec, limited to kMaxDecodedPixels.
AVCodecContext* avcodec_alloc_context(const AVCodec* codec);
// Opens ctx for codec without options (under the codec lock).
int32_t avcodec_open(AVCodecContext* ctx, const AVCodec* codec);

// Decodes one compressed frame: the bytes are copied into a buffer with FFmpeg's zeroed input
// padding (FFmpeg may read past the end of a packet; it never reads the caller's memory), sent,
// and one picture is received into frame. got_picture is 1 when a picture came out; when the
// decoder holds the picture back (EAGAIN) got_picture is 0 and the result is 0. Returns a
// negative FFmpeg error when sending or receiving failed (got_picture unchanged). A decode
// counts as successful when the result is not negative, got_picture is at least 1 and the
// frame has a pixel format.
int32_t avcodec_decode_video(AVCodecContext* ctx, AVFrame* frame, int32_t& got_picture,
                             const void* data, int32_t size);

// The input buffer a decoder keeps from one compressed frame to the next: a steady stream
// copies each frame into the same memory instead of allocating (and the allocator consolidating
// its free lists for) a block the size of a frame every time. Written over only while no one
// else holds a reference to it (a decoder that kept the last packet gets a fresh buffer). One
// decoder's, used under its lock.
class TVqPacketBuffer {
 public:
  TVqPacketBuffer() = default;
  ~TVqPacketBuffer();
  TVqPacketBuffer(const TVqPacketBuffer&) = delete;
  TVqPacketBuffer& operator=(const TVqPacketBuffer&) = delete;
  // A packet of the `size` bytes at data, copied into the buffer with the zeroed input padding
  // behind them; it holds a reference to the buffer until Release. nullptr when no memory.
  struct AVPacket* Fill(const void* data, int32_t size);
  void Release();
  // The buffer's bytes (padding included); 0 before the first Fill.
  size_t GetCapacity() const;
  // The memory the last packet was copied into; nullptr before the first Fill.
  const uint8_t* GetMemory() const;

 private:
  struct AVBufferRef* FBuffer = nullptr;
  struct AVPacket* FPacket = nullptr;
};

// As above, the bytes copied into `buffer` (kept by the caller from frame to frame).
int32_t avcodec_decode_video(AVCodecContext* ctx, AVFrame* frame, int32_t& got_picture,
                             const void* data, int32_t size, TVqPacketBuffer& buffer);

// Frees the frame held in the variable, if any, and clears it.
void FreeAndUnrefFrame(AVFrame*& frame);
// A frame of that size and FFmpeg pixel format with buffers allocated at that alignment (1:
// rows packed; 0: as the CPU's vector code likes them); nullptr when the frame or its buffers
// cannot be had.
AVFrame* CreateAndAllocFrame(int32_t width, int32_t height, int32_t av_pixel_format, int32_t align = 1);

// A scaler (sws_getContext with these sizes, formats and flags; nullptr when it cannot be made).
// FFmpeg's full-range "J" formats, which MJPEG decodes to, go in as their plain twins with the
// source range set to full: the scaler would otherwise warn about them in the log each time one
// is made, once per picture where a picture gets its own scaler.
SwsContext* CreateScaler(int32_t src_width, int32_t src_height, int32_t src_format, int32_t dst_width,
                         int32_t dst_height, int32_t dst_format, int32_t flags);

// Owns an AVFrame for a scope (frees it unless released).
class AVFrameHolder {
 public:
  AVFrameHolder() = default;
  explicit AVFrameHolder(AVFrame* frame) : frame_(frame) {}
  ~AVFrameHolder() { FreeAndUnrefFrame(frame_); }
  AVFrameHolder(const AVFrameHolder&) = delete;
  AVFrameHolder& operator=(const AVFrameHolder&) = delete;
  AVFrame* get() const { return frame_; }
  AVFrame*& ref() { return frame_; }
  AVFrame* release() {
    AVFrame* f = frame_;
    frame_ = nullptr;
    return f;
  }
  void reset(AVFrame* frame = nullptr) {
    FreeAndUnrefFrame(frame_);
    frame_ = frame;
  }

 private:
  AVFrame* frame_ = nullptr;
};

}  // namespace vq
