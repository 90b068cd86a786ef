// A session's keep-alive: one "Noop" round every 25-35 s of the process clock
// (SessionKeepAliveDelayMs) while the session is connected, scheduled with the connections'
// rounds (ScheduleKeepAliveRound).
//
// Ownership: nothing; a scheduled round holds its session weakly, so a session that ended
// meanwhile is not kept alive by its next round. Threading: the first round is scheduled by the
// session's reader; rounds run on the keep-alive scheduler's thread. Failures: a peer that
// answers with a coded error is alive; any other failure disconnects the session and is logged,
// and no round follows.
#pragma once

namespace vq {

class TVqSession;
class TVqSessionBinding;

class TVqSessionKeepAlive {
 public:
  TVqSessionKeepAlive(TVqSession& session, const TVqSessionBinding& binding) : session_(session), binding_(binding) {}
  TVqSessionKeepAlive(const TVqSessionKeepAlive&) = delete;
  TVqSessionKeepAlive& operator=(const TVqSessionKeepAlive&) = delete;

  // The next round, unless the session is no longer connected.
  void SchedulePingPeer();

 private:
  void PingPeer();

  TVqSession& session_;
  const TVqSessionBinding& binding_;
};

}  // namespace vq
