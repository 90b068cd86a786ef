// The gateway service's parts as its components see them (IVqGatewayServiceContext): the
// service sets each part as it starts it and clears it before it stops it, so a component
// never reaches a part that is going. A context nobody sets (the RTSP server's own client)
// has none.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "comm/manager/communication.h"
#include "data/config/config_storage.h"
#include "gateway/gateway_component.h"
#include "push/push_manager.h"
#include "site/stream/stream_writer.h"

namespace vq {

class TVqGatewayServiceContext final : public IVqGatewayServiceContext {
 public:
  struct Parts {
    IVqGatewayPushMessageManagerPtr PushManager;
    TVqConfig* LocalStorage = nullptr;  // owned by the service
    IVqCommunicationPtr Communication;
    IVqStreamWriterPtr StreamWriter;
    std::function<bool()> WatchFindsNoDescriptors;
  };

  // Changes the parts under the lock; any thread.
  template <typename Change>
  void Update(Change change) {
    std::lock_guard<std::mutex> g(lock_);
    change(parts_);
  }

  IVqGatewayPushMessageManagerPtr GetPushManager() const override {
    std::lock_guard<std::mutex> g(lock_);
    return parts_.PushManager;
  }
  TVqConfig* GetLocalStorage() const override {
    std::lock_guard<std::mutex> g(lock_);
    return parts_.LocalStorage;
  }
  IVqCommunicationPtr GetCommunication() const override {
    std::lock_guard<std::mutex> g(lock_);
    return parts_.Communication;
  }
  IVqStreamWriterPtr GetStreamWriter() const override {
    std::lock_guard<std::mutex> g(lock_);
    return parts_.StreamWriter;
  }
  bool WatchFindsNoDescriptors() const override {
    std::function<bool()> check;
    {
      std::lock_guard<std::mutex> g(lock_);
      check = parts_.WatchFindsNoDescriptors;
    }
    return check && check();
  }

 private:
  mutable std::mutex lock_;
  Parts parts_;
};
using TVqGatewayServiceContextPtr = std::shared_ptr<TVqGatewayServiceContext>;

}  // namespace vq
