/*
 * Holds the process-wide state of hardware video decoding and ties it to FFmpeg.
 * CreateDecoderDevice opens a device and SetGlobalGPUDecodeDevice files it under an adapter
 * number. SetupDecoder then attaches it to a codec context with a callback, through which FFmpeg
 * calls GetFormat to build the surface pool or fall back to software. CanUseDecoder combines the
 * flags and features that callers set. Init has to run before those flag setters, because it
 * resets their values.
 */
#include "video/gpu_support.h"

#include <map>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#include "core/clock.h"
#include "data/vq_data.h"
#include "video/ffmpeg_video_decoder.h"

namespace vq {

namespace {

// log_lock guards log and devices_lock guards devices; no function here takes both. device_usable
// starts true, drops to false when a device cannot be created, and returns to true in Init.
struct GPUState {
  std::mutex log_lock;
  std::vector<std::string> log;
  bool enabled = false;
  bool forced = false;
  bool hw_decode_ready = false;
  bool device_usable = true;
  TUTCTime driver_date = 0;
  TVqVideoFeatures features;
  std::mutex devices_lock;
  std::map<int32_t, IVqGPUDecoderDevicePtr> devices;
};

// The local static is built on first use, so the state is ready even for a caller that runs during
// static initialisation.
GPUState& State() {
  static GPUState state;
  return state;
}

constexpr int64_t kMsPerDay = 24LL * 60 * 60 * 1000;

// A VA-API device context: the Linux counterpart of the renderer's DXVA2 device.
class TVqVAAPIDecoderDevice final : public IVqGPUDecoderDevice {
 public:
  // Failure does not throw: the object stays without a device or formats, and the creator has to
  // ask IsValid before handing it out.
  TVqVAAPIDecoderDevice() {
    TVqGPUSupport::Log("av_hwdevice_ctx_create...");
    if (av_hwdevice_ctx_create(&FDevice, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) {
      TVqGPUSupport::Log("av_hwdevice_ctx_create fail.");
      FDevice = nullptr;
      return;
    }
    TVqGPUSupport::Log("av_hwdevice_ctx_create ok.");
    FDeviceType = AV_HWDEVICE_TYPE_VAAPI;
    FPixelFormat = pfNV12;
    FSupportedFormats = {vfH264_, vfCustomVideoH264, vfCustomVideoH265};
  }
  // Releases only this object's own reference; a codec context that took its own through
  // SetupDecoder keeps the device context alive.
  ~TVqVAAPIDecoderDevice() override {
    if (FDevice != nullptr) av_buffer_unref(&FDevice);
  }
  // A copy would hold the same FDevice without a reference of its own, and both destructors would
  // release it.
  TVqVAAPIDecoderDevice(const TVqVAAPIDecoderDevice&) = delete;
  TVqVAAPIDecoderDevice& operator=(const TVqVAAPIDecoderDevice&) = delete;

  bool IsValid() override { return FDevice != nullptr && FDeviceType != AV_HWDEVICE_TYPE_NONE; }
  bool IsFormatSupported(TVqVideoFormat video_format, TVqPixelFormat pixel_format) override {
    for (auto f : FSupportedFormats) {
      if (f == video_format) return pixel_format == FPixelFormat;
    }
    return false;
  }
  // Lends the pointer without adding a reference, so a user that keeps it has to take its own, as
  // SetupDecoder does.
  AVBufferRef* GetDevice() override { return FDevice; }
  TAVHWDeviceType GetDeviceType() override { return FDeviceType; }
  TVqPixelFormat GetPixelFormat() override { return FPixelFormat; }
  std::vector<TVqVideoFormat> GetSupportedFormats() override { return FSupportedFormats; }

 private:
  AVBufferRef* FDevice = nullptr;
  TAVHWDeviceType FDeviceType = AV_HWDEVICE_TYPE_NONE;
  TVqPixelFormat FPixelFormat = pfNone;
  std::vector<TVqVideoFormat> FSupportedFormats;
};

// Lets FFmpeg propose the frame parameters, adjusts them and then initialises the pool. The order
// matters, because size and pool settings have to be in place before av_hwframe_ctx_init.
bool CreateHWSurfaces(AVCodecContext* ctx, AVPixelFormat hw_format) {
  if (avcodec_get_hw_frames_parameters(ctx, ctx->hw_device_ctx, hw_format, &ctx->hw_frames_ctx) < 0 ||
      ctx->hw_frames_ctx == nullptr) {
    TVqGPUSupport::Log("avcodec_get_hw_frames_parameters fail.");
    return false;
  }
  auto* frames = reinterpret_cast<AVHWFramesContext*>(ctx->hw_frames_ctx->data);
  frames->width = ctx->width;
  frames->height = ctx->height;
  // Raises a smaller proposal to 32 surfaces and leaves a larger one as it is.
  if (frames->initial_pool_size < 32) frames->initial_pool_size = 32;
  if (av_hwframe_ctx_init(ctx->hw_frames_ctx) < 0) {
    TVqGPUSupport::Log("av_hwframe_ctx_init fail.");
    // The unref also sets the pointer to null, so neither the next candidate format nor the
    // software fallback finds a context that failed to initialise.
    av_buffer_unref(&ctx->hw_frames_ctx);
    return false;
  }
  return true;
}

}  // namespace

// Leaves the video features and the registered devices as they are. Resetting device_usable gives
// device creation another chance after an earlier failure.
void TVqGPUSupport::Init(bool enabled) {
  auto& s = State();
  {
    std::lock_guard<std::mutex> guard(s.log_lock);
    s.log.clear();
  }
  s.enabled = enabled;
  s.forced = false;
  s.hw_decode_ready = false;
  s.device_usable = true;
  s.driver_date = 0;
}

void TVqGPUSupport::Done() {
  auto& s = State();
  std::lock_guard<std::mutex> guard(s.log_lock);
  s.log.clear();
}

void TVqGPUSupport::LoadFromVqData(const IVqDataPtr& data) {
  // Null data leaves the current setting unchanged.
  if (data != nullptr) State().enabled = data->ReadBoolean("Enabled", false);
}

IVqDataPtr TVqGPUSupport::SaveToVqData() {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("Enabled", State().enabled);
  return data;
}

void TVqGPUSupport::Log(const std::string& message) {
  auto& s = State();
  std::lock_guard<std::mutex> guard(s.log_lock);
  // Bounded: a device that keeps failing must not grow the log without end.
  if (s.log.size() >= 1000) s.log.erase(s.log.begin());
  s.log.push_back(message);
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep logging.
std::vector<std::string> TVqGPUSupport::GetLog() {
  auto& s = State();
  std::lock_guard<std::mutex> guard(s.log_lock);
  return s.log;
}

TAVPixelFormats TVqGPUSupport::GetPixelFormatsByType(TAVHWDeviceType device_type) {
  switch (device_type) {
    case AV_HWDEVICE_TYPE_CUDA: return {AV_PIX_FMT_CUDA};
    case AV_HWDEVICE_TYPE_DXVA2: return {AV_PIX_FMT_DXVA2_VLD};
    case AV_HWDEVICE_TYPE_QSV: return {AV_PIX_FMT_QSV};
    case AV_HWDEVICE_TYPE_VAAPI: return {AV_PIX_FMT_VAAPI};
    // An empty list makes GetFormat skip its search and fall back to software decoding.
    default: return {};
  }
}

bool TVqGPUSupport::CanUseDecoder(TVqPixelFormat pixel_format) {
  const auto& s = State();
  const bool hw_decode_available = s.features.HWImageFormat == pfNV12 && s.device_usable;
  // The forced flag stands in only for the enabled setting: readiness, a hardware pixel format,
  // the NV12 feature and a usable device are still required.
  return s.hw_decode_ready && (s.enabled || s.forced) && IsHWPixelFormat(pixel_format) && hw_decode_available;
}

// pixel_format is both input and output. It is kept when a device is attached; otherwise it is
// replaced by the plain image format of the features and the answer is AV_HWDEVICE_TYPE_NONE,
// which tells the caller to decode in software.
TAVHWDeviceType TVqGPUSupport::SetupDecoder(int32_t adapter, TVqVideoFormat video_format,
                                            TVqPixelFormat& pixel_format, AVCodecContext* ctx) {
  TAVHWDeviceType answer = AV_HWDEVICE_TYPE_NONE;
  IVqGPUDecoderDevicePtr device = GetGlobalGPUDecodeDevice(adapter);
  if (device != nullptr && ctx != nullptr && device->IsFormatSupported(video_format, pixel_format)) {
    ctx->get_format = [](AVCodecContext* c, const AVPixelFormat* offered) {
      return static_cast<AVPixelFormat>(GetFormat(c, reinterpret_cast<const int*>(offered)));
    };
    // The context gets its own reference, so replacing the registered device later does not take
    // it away from a running decoder.
    ctx->hw_device_ctx = av_buffer_ref(device->GetDevice());
    answer = device->GetDeviceType();
  }
  if (answer == AV_HWDEVICE_TYPE_NONE) pixel_format = State().features.ImageFormat;
  return answer;
}

// Runs as FFmpeg's get_format callback. It takes the first offered format that belongs to the
// context's device type and for which a surface pool can be built; the offered list ends with
// AV_PIX_FMT_NONE.
int TVqGPUSupport::GetFormat(AVCodecContext* ctx, const int* offered) {
  AVPixelFormat result = AV_PIX_FMT_NONE;
  try {
    TAVPixelFormats wanted;
    if (ctx->hw_device_ctx != nullptr) {
      wanted = GetPixelFormatsByType(reinterpret_cast<AVHWDeviceContext*>(ctx->hw_device_ctx->data)->type);
    }
    for (const int* p = offered; !wanted.empty() && *p != AV_PIX_FMT_NONE; ++p) {
      bool in_list = false;
      for (int w : wanted) in_list = in_list || w == *p;
      // The pool is attempted only for a wanted format, and a failed attempt moves on to the next
      // offer.
      if (in_list && CreateHWSurfaces(ctx, static_cast<AVPixelFormat>(*p))) {
        result = static_cast<AVPixelFormat>(*p);
        break;
      }
    }
  } catch (const std::exception& e) {
    Log(std::string("GetFormat exception: ") + e.what());
    result = AV_PIX_FMT_NONE;
  }
  if (result == AV_PIX_FMT_NONE) {
    Log("GetFormat: no format found, fallback to sw decode");
    // Dropped before the default choice, because avcodec_default_get_format prefers a hardware
    // format while a matching device is attached.
    av_buffer_unref(&ctx->hw_device_ctx);
    return avcodec_default_get_format(ctx, reinterpret_cast<const AVPixelFormat*>(offered));
  }
  return result;
}

IVqVideoDecoderPtr TVqGPUSupport::CreateDecoder(TVqVideoFormat video_format, TVqPixelFormat pixel_format) {
  switch (video_format) {
    // Both H.264 identifiers share one decoder; a format not listed here gives null, which the
    // caller has to check.
    case vfH264_:
    case vfCustomVideoH264: return CreateH264VideoDecoder(pixel_format, 1);
    case vfCustomVideoH265: return CreateH265VideoDecoder(pixel_format, 1);
    default: return nullptr;
  }
}

// Looks at the reported features and the driver's age, not at the enabled or forced flags.
bool TVqGPUSupport::IsGPUPresent() { return State().features.HWImageFormat == pfNV12 && GPUDriverUpToDate(); }

bool TVqGPUSupport::GPUDriverUpToDate() {
  // The driver date comes from the renderer's adapter where one exists; unknown counts as
  // acceptable.
  return IsDriverUpToDate(State().driver_date, Clock().UTCNow());
}

bool TVqGPUSupport::IsDriverUpToDate(TUTCTime driver_date, TUTCTime now) {
  // An unknown date (0) or one in the future is accepted, which also keeps the difference below
  // from going negative.
  if (driver_date == 0 || driver_date > now) return true;
  const int64_t diff = now - driver_date;
  // 1461 days are four years of 365.25 days, and the division drops the fraction. A driver 1095
  // days old gives 4380 / 1461 = 2 and passes; at 1096 days, 4384 / 1461 = 3 and it fails.
  const int64_t whole_years = diff * 4 / (1461 * kMsPerDay);  // diff / 365.25 days
  return whole_years < 3;
}

bool TVqGPUSupport::GPUEnabled() { return State().enabled; }
bool TVqGPUSupport::GPUForced() { return State().forced; }
bool TVqGPUSupport::HWDecodeReady() { return State().hw_decode_ready; }
bool TVqGPUSupport::DeviceUsable() { return State().device_usable; }
// CanUseDecoder stays false after Init until this is called with true.
void TVqGPUSupport::SetHWDecodeReady(bool ready) { State().hw_decode_ready = ready; }
void TVqGPUSupport::SetGPUForced(bool forced) { State().forced = forced; }
void TVqGPUSupport::SetDriverDate(TUTCTime date) { State().driver_date = date; }
// Replaces the whole record: HWImageFormat decides whether hardware decoding is possible,
// ImageFormat is what SetupDecoder falls back to.
void TVqGPUSupport::SetVideoFeatures(const TVqVideoFeatures& features) { State().features = features; }
TVqVideoFeatures TVqGPUSupport::VideoFeatures() { return State().features; }

// A null device removes the adapter's entry, while a second device for the same adapter replaces
// the first.
void TVqGPUSupport::SetGlobalGPUDecodeDevice(int32_t adapter, IVqGPUDecoderDevicePtr device) {
  auto& s = State();
  std::lock_guard<std::mutex> guard(s.devices_lock);
  if (device == nullptr) {
    s.devices.erase(adapter);
  } else {
    s.devices[adapter] = std::move(device);
  }
}

IVqGPUDecoderDevicePtr TVqGPUSupport::GetGlobalGPUDecodeDevice(int32_t adapter) {
  if (adapter < 0) return nullptr;
  auto& s = State();
  std::lock_guard<std::mutex> guard(s.devices_lock);
  auto it = s.devices.find(adapter);
  // The shared pointer is copied under the lock, so the device outlives a later removal for as
  // long as the caller holds it.
  return it != s.devices.end() ? it->second : nullptr;
}

// Only opens the device; the caller still has to register it with SetGlobalGPUDecodeDevice before
// SetupDecoder can find it.
IVqGPUDecoderDevicePtr CreateDecoderDevice(TAVHWDeviceType device_type, int32_t) {
  auto& s = State();
  if (!s.enabled && !s.device_usable) return nullptr;
  if (device_type != AV_HWDEVICE_TYPE_VAAPI) return nullptr;
  auto device = std::make_shared<TVqVAAPIDecoderDevice>();
  if (!device->IsValid()) {
    // Remembered for the whole process: CanUseDecoder refuses from here on until Init resets the
    // flag.
    s.device_usable = false;
    return nullptr;
  }
  return device;
}

}  // namespace vq
