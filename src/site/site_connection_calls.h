// TVqSiteConnectionCalls: the site connection's second layer, what its managers ask of the
// site (IVqSiteCalls): registered-procedure calls on the primary or a named server, plain,
// compressed or without waiting; sessions with any server; the user's rights. It owns no
// state: it sends over the first layer's server connections (site_connection_servers.h) and
// leaves the failover and the connects to further servers to the connection above it
// (site_connection_impl.h), which every call and session request runs first.
//
// Threads: any; a call blocks its thread up to its time-out and several may be in flight at
// once. Only TrySendRegisteredProcAsync never waits, so a link's reader may make it.
// Failure: the server's error, the link's failures and EVqCommNotConnected (no server takes
// the call, or the connection has ended) pass to the caller; a compressed reply that would
// inflate beyond the link's frame limit is refused.
#pragma once

#include <string>
#include <vector>

#include "site/site_connection_servers.h"

namespace vq {

class TVqSiteConnectionCalls : public TVqSiteConnectionServers {
 public:
  IVqDataPtr CallRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                const IVqDataPtr& data, int32_t timeout_s) override;
  IVqDataPtr CallRegisteredProc(const TGUID& server_id, const std::string& component_id,
                                const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) override;
  void CallRegisteredProcAsync(const std::string& component_id, const std::string& proc_name, const IVqDataPtr& data,
                               int32_t timeout_s, TVqRequestCompletion done) override;
  bool TrySendRegisteredProcAsync(const std::string& component_id, const std::string& proc_name,
                                  const IVqDataPtr& data, int32_t timeout_s, TVqRequestCompletion done) override;
  IVqDataPtr CallCompressedRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                          const IVqDataPtr& data, int32_t timeout_s) override;
  IVqDataPtr CallCompressedRegisteredProc(const TGUID& server_id, const std::string& component_id,
                                          const std::string& proc_name, const IVqDataPtr& data,
                                          int32_t timeout_s) override;
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                    const std::string& thread_name) override {
    IVqDataPtr ignored;
    return CreateSession(server_id, session_key, nullptr, ignored, thread_name, nullptr, {});
  }
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                    const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                    const std::string& thread_name) override {
    return CreateSession(server_id, session_key, user_request, user_response, thread_name, nullptr, {});
  }
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                    const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                    const std::string& thread_name, const IVqDataPoolFromPoolPtr& pool,
                                    const TVqDataLoadFromStreamPackedFilter& filter) override;
  bool CheckRight(const std::string& right_id) override;
  bool CheckRights(const std::vector<std::string>& right_ids) override;

 protected:
  using TVqSiteConnectionServers::TVqSiteConnectionServers;

 private:
  // The connected server connection a call goes to (connecting it when needed).
  IVqServerConnectionPtr CallTarget(const TGUID& server_id, const std::string& component_id,
                                    const std::string& proc_name, const IVqDataPtr& data, bool fail_over);
  IVqDataPtr DoCallRegisteredProc(const TGUID& server_id, const std::string& command,
                                  const std::string& component_id, const std::string& proc_name,
                                  const IVqDataPtr& data, int32_t timeout_s, bool fail_over);
  static IVqDataPtr CompressedRequest(const IVqDataPtr& data);
  static IVqDataPtr Decompressed(IVqDataPtr answer);
};

}  // namespace vq
