// TVqGatewayClientComponents: the components of one gateway client (live video, events,
// alarms, push, playback...), one slot per registration of the dispatch table. It owns the
// slots and makes a component on its first call, only while open (the client's site login
// stands); closing hands every component made back to the caller to stop.
//
// Threads: any. The client's call threads get components while Disconnect closes; the lock
// is held while a component is made, so no client ever makes one twice, and never while one
// is stopped (that is the caller's, after Close).
//
// Failure: a factory's exception passes to the caller of Get with the slot left empty, so the
// next call tries again; a closed set makes nothing and answers null.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "gateway/gateway_component.h"
#include "gateway/gateway_dispatch.h"

namespace vq {

class TVqGatewayClientComponents {
 public:
  // `service` and `context` outlive the set (the client that holds it is the context).
  TVqGatewayClientComponents(TVqGatewayDispatchTablePtr dispatch, IVqGatewayServiceContext& service,
                             IVqGatewayComponentContext& context)
      : dispatch_(std::move(dispatch)), service_(service), context_(context) {}
  TVqGatewayClientComponents(const TVqGatewayClientComponents&) = delete;
  TVqGatewayClientComponents& operator=(const TVqGatewayClientComponents&) = delete;

  // Empty slots for every registration; from now on Get makes components.
  void Open();
  // Closes the set and returns the components made, by registration index (empty slots null).
  std::vector<IVqGatewayComponentPtr> Close();
  // The component of the registration, made now when it is the first call; null when closed
  // or the index is none of the table's.
  IVqGatewayComponentPtr Get(size_t index);

 private:
  const TVqGatewayDispatchTablePtr dispatch_;
  IVqGatewayServiceContext& service_;
  IVqGatewayComponentContext& context_;
  std::mutex lock_;
  std::vector<IVqGatewayComponentPtr> components_;  // by registration index
  bool closed_ = true;                              // no site login: none is made
};

}  // namespace vq
