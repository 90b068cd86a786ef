/*
 * Carries one phone call from its request document to its answer, holding a ticket that counts it
 * against the client and the server. ReadGatewayCall fills everything but the route, which must be
 * set before RunGatewayCall. A call run here and one forwarded elsewhere both finish in the
 * completion, which answers, notifies the client and then drops the ticket.
 */
#include "gateway/service/gateway_call.h"

#include <algorithm>

#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

TVqGatewayCallTicketPtr TVqGatewayCallTicket::TryTake(const IVqGatewayClientPtr& client,
                                                      const IVqAsyncMethodCounterPtr& calls, int32_t limit) {
  // The limit is checked first, so a refusal has no server count to undo. With a limit of 2 and
  // two calls in flight, the third gets null.
  if (!client->TryEnterCall(limit)) return nullptr;
  calls->Acquire();
  return TVqGatewayCallTicketPtr(new TVqGatewayCallTicket(client, calls));
}

TVqGatewayCallTicket::TVqGatewayCallTicket(IVqGatewayClientPtr client, IVqAsyncMethodCounterPtr calls)
    : client_(std::move(client)), calls_(std::move(calls)) {}

TVqGatewayCallTicket::~TVqGatewayCallTicket() {
  client_->LeaveCall();
  calls_->Release();
}

TVqGatewayCall ReadGatewayCall(const IVqRequestPtr& request) {
  TVqGatewayCall call;
  IVqDataPtr doc = request->GetData() ? request->GetData() : CreateVqData();
  call.ComponentID = doc->ReadString("ComponentID");
  call.ProcName = doc->ReadString("ProcName");
  call.Data = doc->ReadVqData("Data");
  if (!call.Data) call.Data = CreateVqData();
  // A negative time-out becomes 0, the same as one left out.
  call.TimeoutS = std::clamp(doc->ReadInteger("Timeout", 0), 0, kGatewayMaxCallTimeoutS);
  return call;
}

void AnswerGatewayCall(const IVqRequestPtr& request, const IVqDataPtr& reply, const std::exception_ptr& error) {
  try {
    if (!error) {
      request->SendResponse(reply);
      return;
    }
    // Rethrowing recovers the exception object SendError needs. A failed SendResponse skips this
    // and goes to the outer catch, so no second answer is tried.
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      request->SendError(e);
    }
  } catch (const std::exception& e) {
    // The phone's link is gone: nobody is left to answer.
    DebugPrintFmt("%s: the answer could not be sent (%s)", request->GetCommand().c_str(), e.what());
  }
}

TVqRequestCompletion GatewayCallCompletion(const IVqRequestPtr& request, TVqGatewayCallTicketPtr ticket) {
  // The reply may come on another thread after the call returns; the ticket goes back once
  // it has been answered (or when the completion is dropped unrun).
  return [request, ticket = std::move(ticket)](const IVqDataPtr& reply, std::exception_ptr error) mutable {
    // Emptying the captured ticket makes a repeated run return early, and the local keeps the
    // client alive through ReplySent.
    const TVqGatewayCallTicketPtr held = std::move(ticket);
    if (!held) return;  // answered already
    AnswerGatewayCall(request, reply, error);
    held->GetClient().ReplySent();
  };
}

void RunGatewayCall(const IVqRequestPtr& request, const TVqGatewayCall& call, TVqGatewayCallTicketPtr ticket) {
  IVqDataPtr reply;
  std::exception_ptr error;
  try {
    reply = ticket->GetClient().RunCall(call.Route, call.ComponentID, call.ProcName, call.Data);
  } catch (...) {
    error = std::current_exception();
  }
  // The ticket is moved only now because RunCall above still reaches the client through it.
  GatewayCallCompletion(request, std::move(ticket))(reply, error);
}

}  // namespace vq
