// Whether an FFmpeg video decoder may decode on the graphics card, the preparation of a codec
// context for a hardware device, and the driver-age rule.
//
// The devices come from the renderer, which this service never starts: without one
// (TVqVideoFeatures all 0, no device registered for an adapter) every answer leads to software
// decoding, which is every machine here. Devices are made over VA-API where one exists
// (DXVA2 is Windows-only). The driver date is not read on Linux (it stays unknown, which
// counts as acceptable).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "data/vq_data_fwd.h"
#include "video/pixel_format.h"
#include "video/video_codec.h"

struct AVBufferRef;
struct AVCodecContext;

namespace vq {

// FFmpeg's AVHWDeviceType and AVPixelFormat values, kept as plain integers here.
using TAVHWDeviceType = int32_t;
using TAVPixelFormats = std::vector<int32_t>;

class IVqGPUDecoderDevice {
 public:
  virtual ~IVqGPUDecoderDevice() = default;
  virtual bool IsValid() = 0;
  virtual bool IsFormatSupported(TVqVideoFormat video_format, TVqPixelFormat pixel_format) = 0;
  virtual AVBufferRef* GetDevice() = 0;
  virtual TAVHWDeviceType GetDeviceType() = 0;
  virtual TVqPixelFormat GetPixelFormat() = 0;
  virtual std::vector<TVqVideoFormat> GetSupportedFormats() = 0;
};
using IVqGPUDecoderDevicePtr = std::shared_ptr<IVqGPUDecoderDevice>;

// The renderer's record of the graphics card (all 0 without a renderer).
struct TVqVideoFeatures {
  TVqPixelFormat ImageFormat = 0;
  TVqPixelFormat HWImageFormat = 0;
};

class TVqGPUSupport {
 public:
  // Start-up: empties the log, GPUEnabled := enabled, GPUForced and HWDecodeReady false,
  // DeviceUsable true, driver date unknown. Done empties the log.
  static void Init(bool enabled);
  static void Done();
  // "Enabled" (default false).
  static void LoadFromVqData(const IVqDataPtr& data);
  static IVqDataPtr SaveToVqData();

  static void Log(const std::string& message);
  static std::vector<std::string> GetLog();

  static int32_t GetUsage() { return 0; }
  static bool IsUsageBelowLimit() { return GetUsage() < 70; }
  static bool IsUsageBelowLimit(double usage) { return usage < 0.3; }

  // CUDA, DXVA2, QSV and VAAPI have their hardware format; any other type none.
  static TAVPixelFormats GetPixelFormatsByType(TAVHWDeviceType device_type);

  // True only when decoding is ready, enabled or forced, the format is NV12 and the renderer's
  // hardware format is NV12 with a usable device.
  static bool CanUseDecoder(TVqPixelFormat pixel_format);
  // Installs the hardware device of the adapter on ctx when it supports the format; answers
  // its type, or NONE with pixel_format set to the renderer's software ImageFormat.
  static TAVHWDeviceType SetupDecoder(int32_t adapter, TVqVideoFormat video_format, TVqPixelFormat& pixel_format,
                                      AVCodecContext* ctx);
  // H.264 (native and custom) and H.265 decoders at full size; nullptr for other formats.
  static IVqVideoDecoderPtr CreateDecoder(TVqVideoFormat video_format, TVqPixelFormat pixel_format);
  // The renderer's hardware format is NV12 and the driver is young enough.
  static bool IsGPUPresent();
  static bool GPUDriverUpToDate();
  // True for an unknown date (0), a date after now, or one fewer than 3 whole years old
  // (whole years: the difference in ms divided by 365.25 days).
  static bool IsDriverUpToDate(TUTCTime driver_date, TUTCTime now);

  // State (tests and the renderer set what the system leaves to its implementer).
  static bool GPUEnabled();
  static bool GPUForced();
  static bool HWDecodeReady();
  static bool DeviceUsable();
  static void SetHWDecodeReady(bool ready);
  static void SetGPUForced(bool forced);
  static void SetDriverDate(TUTCTime date);
  static void SetVideoFeatures(const TVqVideoFeatures& features);
  static TVqVideoFeatures VideoFeatures();
  // The renderer's device for an adapter (nullptr for negative adapters and when none).
  static void SetGlobalGPUDecodeDevice(int32_t adapter, IVqGPUDecoderDevicePtr device);
  static IVqGPUDecoderDevicePtr GetGlobalGPUDecodeDevice(int32_t adapter);

  // FFmpeg's get_format callback installed by SetupDecoder: the first offered hardware format
  // of the context's device whose surfaces can be made; otherwise logs "GetFormat: no format
  // found, fallback to sw decode", drops the device and answers FFmpeg's software default.
  static int GetFormat(AVCodecContext* ctx, const int* offered);
};

// A VA-API device (when one comes up) for device type VAAPI; nullptr for every other type.
// nullptr unless GPUEnabled or DeviceUsable; a device that fails to come up clears DeviceUsable.
IVqGPUDecoderDevicePtr CreateDecoderDevice(TAVHWDeviceType device_type, int32_t adapter);

}  // namespace vq
