// A phone's "CallRegisteredProc" call once the server has taken it on: what it asks for, the
// ticket that holds its place among the calls in flight, and its answer. Stateless apart from
// the ticket; any thread (the phone link's reader, a pool worker, the site session's reader
// that brings a forwarded call's reply). A reply that cannot be sent (the phone's link gone)
// is logged, never raised.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "comm/session/session_intf.h"
#include "core/threads/async_call.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/service/gateway_client.h"

namespace vq {

// One call of a client taken on: its place among the client's calls in flight (the per-client
// limit) and among the calls the server waits for before it lets go of its links. Both are
// given back when the last holder lets the ticket go: the answer sent, the call dropped unrun
// (the pool refused it), or its start failed. Holders: the call's task, or the completion of a
// forwarded call; any thread.
class TVqGatewayCallTicket final {
 public:
  // Null, with nothing taken, when the client already has `limit` calls in flight.
  static std::shared_ptr<TVqGatewayCallTicket> TryTake(const IVqGatewayClientPtr& client,
                                                       const IVqAsyncMethodCounterPtr& calls, int32_t limit);
  ~TVqGatewayCallTicket();
  TVqGatewayCallTicket(const TVqGatewayCallTicket&) = delete;
  TVqGatewayCallTicket& operator=(const TVqGatewayCallTicket&) = delete;

  TVqGatewayClient& GetClient() const { return *client_; }

 private:
  TVqGatewayCallTicket(IVqGatewayClientPtr client, IVqAsyncMethodCounterPtr calls);

  const IVqGatewayClientPtr client_;
  const IVqAsyncMethodCounterPtr calls_;
};
using TVqGatewayCallTicketPtr = std::shared_ptr<TVqGatewayCallTicket>;

// What a "CallRegisteredProc" request asks for, and where it goes.
struct TVqGatewayCall {
  std::string ComponentID;
  std::string ProcName;
  IVqDataPtr Data;
  int32_t TimeoutS = 0;
  TVqGatewayRoute Route;
};

// The request's document read, the time-out held to the gateway's most; the route is the
// server's to set.
TVqGatewayCall ReadGatewayCall(const IVqRequestPtr& request);
// Sends the reply or the error; a link already gone is logged.
void AnswerGatewayCall(const IVqRequestPtr& request, const IVqDataPtr& reply, const std::exception_ptr& error);
// Answers the request and lets the client act on the reply having left; the ticket goes back
// after that. Called at most once.
TVqRequestCompletion GatewayCallCompletion(const IVqRequestPtr& request, TVqGatewayCallTicketPtr ticket);
// Runs a call that may wait, on this (pool) thread, and answers it.
void RunGatewayCall(const IVqRequestPtr& request, const TVqGatewayCall& call, TVqGatewayCallTicketPtr ticket);

}  // namespace vq
