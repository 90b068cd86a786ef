/*
 * Carries out registered-procedure calls, session requests and rights checks over the server
 * connections of the layer below. A waiting call runs through DoCallRegisteredProc, where
 * CallTarget settles failover and connect and returns the link to send on. The compressed calls
 * wrap that path, marking the request before it and inflating the answer after it.
 * CallRegisteredProcAsync shares CallTarget but leaves the answer to a completion, while
 * TrySendRegisteredProcAsync bypasses it so as never to wait. Where these steps run, failover
 * comes first, then the connect, then the link lookup, because each can change what the next one
 * finds.
 */
#include "site/site_connection_calls.h"

#include "core/debug_log.h"
#include "data/compressed_reply.h"
#include "data/features/site_common.h"
#include "data/vq_data.h"
#include "diag/comm_log.h"
#include "site/reply_limit.h"

namespace vq {

namespace {

// The command of every call sent on, made once: as a literal each call would build (and
// allocate) it again.
const std::string& CallRegisteredProcCommand() {
  static const std::string command = "CallRegisteredProc";
  return command;
}

}  // namespace

IVqDataPtr TVqSiteConnectionCalls::CallRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                                 const IVqDataPtr& data, int32_t timeout_s) {
  // Must precede reading the primary's ID: a failover replaces the primary, and an ID read earlier
  // could name the lost server.
  ChangePrimaryServerIfNecessary();
  const TGUID primary_id = GetPrimaryServerID();
  if (primary_id.IsNull()) RaiseVqCommNotConnected();
  // The failover has just run: a site wholly down is not tried a second time in one call.
  return DoCallRegisteredProc(primary_id, "CallRegisteredProc", component_id, proc_name, data, timeout_s, false);
}

void TVqSiteConnectionCalls::CallRegisteredProcAsync(const std::string& component_id, const std::string& proc_name,
                                                const IVqDataPtr& data, int32_t timeout_s, TVqRequestCompletion done) {
  ChangePrimaryServerIfNecessary();
  const TGUID primary_id = GetPrimaryServerID();
  if (primary_id.IsNull()) RaiseVqCommNotConnected();
  // Only the reply is not waited for; the failover above and the connect inside CallTarget can
  // still block this thread.
  IVqServerConnectionPtr connection = CallTarget(primary_id, component_id, proc_name, data, false);
  // The completion owns copies of both names, since the caller's strings may be gone when the
  // reply arrives.
  connection->SendRequestAsync(
      CallRegisteredProcCommand(), CreateCallRegProcRequestData(component_id, proc_name, data, timeout_s), timeout_s,
      [component_id, proc_name, done = std::move(done)](const IVqDataPtr& answer, std::exception_ptr error) {
        if (!error) LogCommunicationData(cdkResponse, component_id, proc_name, answer);
        done(answer, error);
      });
}

bool TVqSiteConnectionCalls::TrySendRegisteredProcAsync(const std::string& component_id, const std::string& proc_name,
                                                   const IVqDataPtr& data, int32_t timeout_s,
                                                   TVqRequestCompletion done) {
  // One look at the primary and its link, and the send on that same link: a primary lost in
  // between fails this one call through `done`, it never starts a failover here.
  if (!GetConnected()) return false;
  IVqServerConnectionPtr primary = Primary();
  if (!primary || !primary->GetConnected()) return false;
  // Logged before the send, so a refused send leaves a request entry without a response, and a
  // retry by the caller logs the request again.
  LogCommunicationData(cdkRequest, component_id, proc_name, data);
  // Building the request is covered too: a std::exception from it also yields false. `done` has
  // been moved into the completion by the time the send can fail, so a caller that wants to fall
  // back must have kept its own copy.
  try {
    primary->SendRequestAsync(
        CallRegisteredProcCommand(), CreateCallRegProcRequestData(component_id, proc_name, data, timeout_s), timeout_s,
        [component_id, proc_name, done = std::move(done)](const IVqDataPtr& answer, std::exception_ptr error) {
          if (!error) LogCommunicationData(cdkResponse, component_id, proc_name, answer);
          done(answer, error);
        });
  } catch (const std::exception&) {
    // Not sent (the link ended just now): the caller takes the road that may fail over.
    return false;
  }
  return true;
}

IVqDataPtr TVqSiteConnectionCalls::CallRegisteredProc(const TGUID& server_id, const std::string& component_id,
                                                 const std::string& proc_name, const IVqDataPtr& data,
                                                 int32_t timeout_s) {
  // Passes true because no failover has run yet on this path; it runs even when the named server
  // is not the primary.
  return DoCallRegisteredProc(server_id, "CallRegisteredProcLocal", component_id, proc_name, data, timeout_s, true);
}

IVqDataPtr TVqSiteConnectionCalls::CallCompressedRegisteredProc(const std::string& component_id,
                                                           const std::string& proc_name, const IVqDataPtr& data,
                                                           int32_t timeout_s) {
  IVqDataPtr request = CompressedRequest(data);
  // Going through the plain overload keeps failover, time-out and logging the same; the log
  // therefore shows the answer before it is inflated.
  return Decompressed(CallRegisteredProc(component_id, proc_name, request, timeout_s));
}

IVqDataPtr TVqSiteConnectionCalls::CallCompressedRegisteredProc(const TGUID& server_id, const std::string& component_id,
                                                           const std::string& proc_name, const IVqDataPtr& data,
                                                           int32_t timeout_s) {
  IVqDataPtr request = CompressedRequest(data);
  return Decompressed(CallRegisteredProc(server_id, component_id, proc_name, request, timeout_s));
}

IVqDataPtr TVqSiteConnectionCalls::CompressedRequest(const IVqDataPtr& data) {
  // The caller's document stays as it was: the marking goes into a copy.
  IVqDataPtr request = data ? data->Clone() : nullptr;
  ClientSetCompressionForRequest(request);
  return request;
}

IVqDataPtr TVqSiteConnectionCalls::Decompressed(IVqDataPtr answer) {
  // The limit bounds the inflated size, which the number of bytes received does not reveal: a
  // small reply can expand to many times its length.
  ClientDecompressResponse(answer, CompressedReplyLimit());
  return answer;
}

// ---- Calls and sessions ------------------------------------------------------------------

IVqServerConnectionPtr TVqSiteConnectionCalls::CallTarget(const TGUID& server_id, const std::string& component_id,
                                                     const std::string& proc_name, const IVqDataPtr& data,
                                                     bool fail_over) {
  // Written only when the debug options switch the communication-data log on.
  LogCommunicationData(cdkRequest, component_id, proc_name, data);
  if (fail_over) ChangePrimaryServerIfNecessary();
  ConnectToServer(server_id);
  IVqServerConnectionPtr connection = GetServerConnection(server_id);
  // ConnectToServer returns without raising once the site connection has ended, and a link can
  // drop right after its connect, so the slot, the link and the site connection are all checked
  // again here.
  if (!connection || !connection->GetConnected() || !GetConnected()) RaiseVqCommNotConnected();
  return connection;
}

IVqDataPtr TVqSiteConnectionCalls::DoCallRegisteredProc(const TGUID& server_id, const std::string& command,
                                                   const std::string& component_id, const std::string& proc_name,
                                                   const IVqDataPtr& data, int32_t timeout_s, bool fail_over) {
  IVqServerConnectionPtr connection = CallTarget(server_id, component_id, proc_name, data, fail_over);
  // The same time-out goes into the request data and into the local wait.
  IVqDataPtr answer = connection->SendRequest(
      command, CreateCallRegProcRequestData(component_id, proc_name, data, timeout_s), timeout_s);
  LogCommunicationData(cdkResponse, component_id, proc_name, answer);
  return answer;
}

IVqClientSessionPtr TVqSiteConnectionCalls::CreateSession(const TGUID& server_id, const std::string& session_key,
                                                     const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                                     const std::string& thread_name,
                                                     const IVqDataPoolFromPoolPtr& pool,
                                                     const TVqDataLoadFromStreamPackedFilter& filter) {
  // Cleared first, so a raise further down cannot leave an earlier response with the caller.
  user_response = nullptr;
  DebugPrintProcParams({session_key, GUIDToString(server_id)});
  ChangePrimaryServerIfNecessary();
  ConnectToServer(server_id);
  IVqServerConnectionPtr connection = GetServerConnection(server_id);
  if (!connection) RaiseVqCommNotConnected();
  IVqClientSessionPtr session =
      connection->CreateSession(session_key, user_request, user_response, thread_name, pool, filter);
  // Disconnect may run on another thread while the session is being created; without this second
  // look the caller would receive a session of an ended site connection.
  if (!GetConnected()) {
    session->Disconnect();
    RaiseVqCommNotConnected();
  }
  return session;
}

bool TVqSiteConnectionCalls::CheckRight(const std::string& right_id) {
  // Decided before SecurityMgr is asked, so an empty right is held even where there is no security
  // manager to raise.
  if (right_id.empty()) return true;
  return SecurityMgr()->CheckRight(right_id);
}

bool TVqSiteConnectionCalls::CheckRights(const std::vector<std::string>& right_ids) {
  // An empty list demands nothing and passes; the loop alone would end in false.
  if (right_ids.empty()) return true;
  // One held right is enough, and the search stops there: for {"A", "B"} with only B held, the
  // second pass returns true. An empty string in the list also passes.
  for (const std::string& right : right_ids) {
    if (CheckRight(right)) return true;
  }
  return false;
}

}  // namespace vq
