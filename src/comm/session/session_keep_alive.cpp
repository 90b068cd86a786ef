/*
 * Keeps a session's link alive by sending a noop each round and scheduling the next, until the
 * session disconnects or a send fails.
 */
#include "comm/session/session_keep_alive.h"

#include <memory>

#include "comm/session/session_impl.h"
#include "core/debug_log.h"

namespace vq {

void TVqSessionKeepAlive::SchedulePingPeer() {
  if (!session_.GetConnected()) return;
  std::weak_ptr<TVqSession> weak = session_.weak_from_this();
  ScheduleKeepAliveRound(SessionKeepAliveDelayMs(), [weak, this] {
    // Locking first keeps the session alive through the ping; a destroyed session ends the rounds.
    if (auto self = weak.lock()) PingPeer();
  });
}

void TVqSessionKeepAlive::PingPeer() {
  if (!session_.GetConnected()) return;
  try {
    if (auto channel = binding_.Channel()) channel->SendNoop();
  } catch (const EVqRemoteVqException&) {
  } catch (const std::exception& e) {
    session_.Disconnect();
    DebugPrintProcException(e);
    return;
  }
  SchedulePingPeer();
}

}  // namespace vq
