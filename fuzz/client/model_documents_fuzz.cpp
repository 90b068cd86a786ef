// Fuzzes the documents of the site model that the monitor-module, live-view, audio-source and
// map managers read from a site: the bytes are read as a document and handed to the preset
// collection, the audio source records (the document itself and every entry of its
// "AudioSources"), the map settings, and remote monitors (the document itself and every
// entry of every server in it) with their hit test. Only the system's exceptions may come out,
// and whatever loads must save into a document that loads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "client/devices/audio_source.h"
#include "client/views/ilv_presets.h"
#include "client/views/layout.h"
#include "client/views/map_config.h"
#include "client/views/monitor_module.h"
#include "core/exception.h"
#include "data/vq_data.h"
#include "support/fuzz_document.h"

namespace {

void Presets(const vq::IVqData& document) {
  vq::TVqIntelligentLiveViewPresets presets;
  presets.LoadFromVqData(document);
  const auto saved = presets.SaveToVqData()->SaveToBytes();
  vq::TVqIntelligentLiveViewPresets again;
  again.LoadFromVqData(*vq::CreateVqDataFromBytes(saved));
  if (again.SaveToVqData()->SaveToBytes() != saved) std::abort();
  for (const auto& preset : presets.Presets()) {
    preset->Prepare([](const vq::TGUID& camera) { return (camera.D4[7] & 1) == 0; });
    for (const auto& camera : preset->AlwaysVisibleCameras()) {
      if (!camera->AlwaysVisible) std::abort();
    }
  }
}

void AudioSource(const vq::IVqDataPtr& entry) {
  vq::IVqAudioSourcePtr source = vq::CreateAudioSourceFromVqData(entry);
  (void)source->GetEnabled();
  (void)source->GetDisplayName();
  (void)source->GetAssignedCameraIDList();
  (void)source->IsFeatureSupported("AudioAlarm");
  const auto saved = source->SaveToVqData();
  vq::IVqAudioSourcePtr again = vq::CreateAudioSourceFromVqData(saved);
  if (again->SaveToVqData()->SaveToBytes() != saved->SaveToBytes()) std::abort();
}

void FarMonitor(const vq::IVqDataPtr& entry) {
  vq::TVqFarMonitor monitor(entry, {}, {}, [](const vq::TGUID&, const vq::TGUID&) {});
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
  for (const vq::TRect& rect : {vq::TRect{0, 0, 1000, 800}, vq::TRect{0, 0, 1, 1}, vq::TRect{kMin, kMin, kMax, kMax},
                                vq::TRect{kMax, kMax, kMin, kMin}}) {
    const int32_t hit = monitor.IsSelected(rect, 500, 400);
    if (hit < -1 || hit >= monitor.GetLayout().GetItemCount()) std::abort();
  }
}

template <class Visit>
void Guarded(Visit&& visit) {
  try {
    visit();
  } catch (const vq::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr document = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!document) return 0;
  Guarded([&] { Presets(*document); });
  Guarded([&] { AudioSource(document); });
  Guarded([&] {
    vq::IVqDataPtr sources = document->ReadVqData("AudioSources");
    for (int i = 0; i < sources->GetCount(); ++i) {
      if (sources->GetDataType(i) == vq::dtVqData) Guarded([&] { AudioSource(sources->ReadVqData(i)); });
    }
  });
  Guarded([&] {
    vq::TVqMapConfig config;
    config.LoadFromVqData(*document);
    vq::TVqMapConfig again;
    again.LoadFromVqData(*config.SaveToVqData());
    // NaN settings compare unequal to themselves; everything else must come back.
    if (again.SaveToVqData()->SaveToBytes() != config.SaveToVqData()->SaveToBytes()) std::abort();
  });
  Guarded([&] { FarMonitor(document); });
  Guarded([&] {
    for (int s = 0; s < document->GetCount(); ++s) {
      if (document->GetDataType(s) != vq::dtVqData) continue;
      vq::IVqDataPtr server = document->ReadVqData(s);
      for (int i = 0; i < server->GetCount(); ++i) {
        if (server->GetDataType(i) == vq::dtVqData) Guarded([&] { FarMonitor(server->ReadVqData(i)); });
      }
    }
  });
  return 0;
}
