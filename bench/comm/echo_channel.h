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
  auto handler = std::make_shared<EchoHandler>();
  // The task takes the channel from the holder once it runs, so the two do not keep each
  // other alive after the link ends.
  auto holder = std::make_shared<IVqTCPServerChannelPtr>();
  auto task = manager->CreateTask(
      [holder, handler](const IVqCommunicationThreadTaskPtr&) {
        auto channel = *holder;
        holder->reset();
        channel->ProcessMessages(handler, nullptr);
      },
      name);
  auto channel = CreateTCPServerChannel(connection, task);
  *holder = channel;
  task->Start();
  return channel;
}

}  // namespace vq::bench
