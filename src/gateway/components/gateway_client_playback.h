// The playback relay of one gateway client ("PlaybackManager"): the phone adds cameras, starts,
// steps, stops and changes the speed of a playback of their recordings, and receives every
// frame the playback shows re-encoded for its display, as "Video" packets with "PlaybackID" on
// its own "Stream" session. It also answers event-density queries for a time bar and single
// pictures.
//
// The playback itself is the user's own playback engine (playback/playback_engine.h) on a
// thread of the relay's ("TVqGatewayClientPlaybackThread"); every engine call of a phone's
// request runs there while the request waits, and so does every frame the engine shows: the
// transcoders and the "Video" writes never overlap an engine step. The camera list has a lock
// of its own that is never held while waiting for that thread, and the stream the frames go to
// (a frame sink opened for the phone's own login) is read and written under one lock.
//
// Privacy: each camera's hidden zones are taken from the client's cameras on demand when it is
// added (fetched from the site when the phone never listed it; unknown zones mask the whole
// picture), read again at each key frame, and burnt in on the gateway: a masked camera's frames
// are always re-encoded, never passed through.
//
// Refusals (coded, the phone gets the text): a stream ID not bound by this login, a speed
// outside 0.1 .. 64, a display size or quality out of range, an event density over more than
// 65535 pixels or with a display height below 1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vq {

// Cameras one client may add to its playback.
inline constexpr size_t kMaxPlaybackCameras = 16;
// Display sizes a phone may ask for its playback pictures (each side).
inline constexpr int32_t kMaxPlaybackDisplaySide = 4096;

class TVqGatewayDispatchTable;
// "PlaybackManager": "AddCamera", "RemoveCamera", "SetCamera", "StartVideoPlayback",
// "StopVideoPlayback", "GetVideoEventDensity", "GetSimapleImage", "StepForward",
// "StepBackward", "SetSpeedMultipler". The relay and its engine are made on the client's first
// playback call.
void RegisterGatewayPlaybackRelay(TVqGatewayDispatchTable& table);

}  // namespace vq
