// Benchmark support: a request/response channel on one frame link whose reader runs on a task
// of `manager` and answers every request with its own data.
#pragma once

#include <memory>
#include <string>

#include "comm/channel/tcp_channel.h"
#include "comm/tasks/comm_thread_task.h"
#include "comm/transport/tcp_connection.h"

namespace vq::bench {

class EchoHandler final : public IVqTCPChannelCallback {
 public:
  void OnRequest(const IVqTCPChannelRequestPtr& r) override { r->SendResponse(r->GetData()); }
  void OnDatagram(const IVqTCPChannelDatagramPtr&) override {}
  void OnDisconnect(const IVqTCPChannelPtr&) override {}
};

inline IVqTCPServerChannelPtr StartEchoChannel(const IVqCommunicationThreadTaskManagerPtr& manager,
                                               const IVqTCPConnectionPtr& connection, const std::string& name) {
  return StartTCPServerChannelTask(manager, connection, std::make_shared<EchoHandler>(), name);
}

}  // namespace vq::bench
