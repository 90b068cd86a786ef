#include "comm/session/session_keep_alive.h"

#include <exception>
#include <memory>
#include <utility>

#include "comm/session/keep_alive_rounds.h"
#include "comm/session/session_binding.h"
#include "comm/session/session_intf.h"
#include "core/debug_log.h"
#include "data/messages/vq_exception.h"

namespace vq {

void TVqSessionKeepAlive::SchedulePingPeer(std::weak_ptr<IVqSession> session) {
  auto self = session.lock();
  if (!self || !self->GetConnected()) return;
  ScheduleKeepAliveRound(SessionKeepAliveDelayMs(), [weak = std::move(session), this] {
    if (auto alive = weak.lock()) PingPeer(*alive, weak);
  });
}

void TVqSessionKeepAlive::PingPeer(IVqSession& session, std::weak_ptr<IVqSession> weak) {
  if (!session.GetConnected()) return;
  try {
    if (auto channel = binding_.Channel()) channel->SendNoop();
  } catch (const EVqRemoteVqException&) {
  } catch (const std::exception& e) {
    session.Disconnect();
    DebugPrintProcException(e);
    return;
  }
  SchedulePingPeer(std::move(weak));
}

}  // namespace vq
