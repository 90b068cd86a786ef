// The decode-placement scheme: where a decoder decodes, the reservation record a decoder
// keeps, and the decode-performance manager that could grant the GPU. The system provides no
// manager: the decoders' reference to one is always empty, and every decoder behaves as it
// does without one.
#pragma once

#include <cstdint>
#include <memory>

namespace vq {

struct TVqAcquirePerformance;

enum class TVqDecodeTarget : uint8_t { dtCPU, dtGPU };
using enum TVqDecodeTarget;

// A decoder's GPU reservation. AllocatedPI zero: no decision made.
struct TVqAcquirePerformanceResult {
  TVqDecodeTarget Target = dtCPU;
  double AllocatedPI = 0;

  void Unknown() { AllocatedPI = 0; }
  bool Valid() const { return AllocatedPI != 0; }
};

class IVqDecodePerformanceMgr {
 public:
  virtual ~IVqDecodePerformanceMgr() = default;
  // Called on a key frame: the manager writes its decision into result (Target dtGPU with a
  // non-zero AllocatedPI grants the GPU). May be called from any decoding thread.
  virtual void AcquirePerformance(TVqAcquirePerformanceResult& result, const TVqAcquirePerformance* perf) = 0;
  // A decoder that held the GPU stops using it, or is destroyed.
  virtual void ReleasePerformance(TVqAcquirePerformanceResult& result) = 0;
};
using IVqDecodePerformanceMgrPtr = std::shared_ptr<IVqDecodePerformanceMgr>;

// The manager the decoders ask at every open and key frame: none in this system (nothing makes
// one), so every decoder decodes as it does without one.
inline IVqDecodePerformanceMgrPtr GetDecodePerformanceMgr() { return nullptr; }

}  // namespace vq
