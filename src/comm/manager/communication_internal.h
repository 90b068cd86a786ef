// The communication manager's one implementation (IVqCommunication): the listener and the life
// cycle (start, stop, shutdown), the settings and subscriptions an owner makes. It is made of
// two layers below it: what connections and sessions ask of the manager
// (connection_registry.h) and every inbound link from accept to the end of its connection or
// session (link_admission.h).
//
// Ownership: the listener; the owner's reference (CreateCommunication) shuts the manager down
// and joins its link tasks. Threading: any thread; StopServer and Shutdown wait up to 30 s for
// the link tasks and name those still running in the log. Failures: CreateConnection after
// shutdown raises EVqCommunicationShutDown; InitSSLCtx raises EVqCommSSLCertificateError for a
// context without a matching key; a failing connection's disconnect is logged and skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "comm/manager/communication.h"
#include "comm/manager/link_admission.h"
#include "comm/manager/link_refusal.h"
#include "comm/server/tcp_server_socket.h"

namespace vq {

class TVqCommunication final : public TVqLinkAdmission, public IVqCommunication {
 public:
  using TVqLinkAdmission::TVqLinkAdmission;

  void Init();
  ~TVqCommunication() override;

  // ---- IVqCommunication ----
  bool GetActive() const override { return FTCPServer->GetActive(); }
  int32_t GetTCPPort() const override { return FTCPServer->GetTCPPort(); }
  TGUID GetLocalHostID() const override { return TVqConnectionRegistry::GetLocalHostID(); }
  bool GetEmulateMobileClientForOutboundConnections() const override {
    return TVqConnectionRegistry::GetEmulateMobileClientForOutboundConnections();
  }
  TVqCommunicationSSLSupport GetSSLSupport() const override;
  void SetSSLSupport(TVqCommunicationSSLSupport support) override;
  void InitSSLCtx(const TVqSSLCtxSetup& setup) override;
  void RegisterSessionManager(const std::string& session_key, const IVqSessionManagerPtr& manager) override;
  void UnregisterSessionManager(const std::string& session_key) override;
  TVqSessionAdmission SessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override {
    return TVqConnectionRegistry::SessionConnecting(info, user_request);
  }
  void RegisterLoginEvents(const IVqLoginEventsPtr& events) override { FLoginEvents.Add(events); }
  void UnregisterLoginEvents(const IVqLoginEventsPtr& events) override { FLoginEvents.Remove(events); }
  void RegisterConnectionEvents(const IVqConnectionEventsPtr& events) override;
  void UnregisterConnectionEvents(const IVqConnectionEventsPtr& events) override;
  void RegisterConnectionDisconnectEvents(const IVqConnectionDisconnectEventsPtr& events) override;
  void UnregisterConnectionDisconnectEvents(const IVqConnectionDisconnectEventsPtr& events) override;
  IVqClientConnectionPtr CreateConnection() override;
  void StartServer(int32_t port, const std::string& address = {}) override;
  void SetPreLoginLimits(const TVqPreLoginLimits& limits) override { FPreLogin.SetLimits(limits); }
  TVqPreLoginLimits GetPreLoginLimits() const override { return FPreLogin.GetLimits(); }
  size_t GetPreLoginLinkCount() const override { return FPreLogin.Waiting(); }
  void SetSessionLinkLimits(const TVqSessionLinkLimits& limits) override { FSessionLinks.SetLimits(limits); }
  TVqSessionLinkLimits GetSessionLinkLimits() const override { return FSessionLinks.GetLimits(); }
  void SetOutOfDescriptorsRefusal(const std::string& text) override;
  void StopListening() override { FTCPServer->Stop(); }
  void StopServer() override;
  void JoinLinkTasks(const char* step);
  void CloseAll();
  void Shutdown() override;
  size_t GetConnectionCount() const override;

 private:
  // What the listener's refusing thread says, kept apart from the manager: that thread must
  // never hold the manager's last reference. Under its own lock.
  struct TRefusalSettings {
    std::mutex Lock;
    TGUID HostID;
    TVqCommunicationSSLSupport Support = csDisabled;
    std::string Text = kOutOfDescriptorsRefusal;
    // The TLS context links use now (a reference of its own), and what its handshakes may cost.
    TVqLinkRefusalTls Tls{nullptr, std::make_shared<TVqTlsRefusalBudget>(TVqTlsRefusalBudget::kCpuUsPerSecond,
                                                                         TVqTlsRefusalBudget::kMostCpuUs)};
    TRefusalSettings() = default;
    TRefusalSettings(const TRefusalSettings&) = delete;
    TRefusalSettings& operator=(const TRefusalSettings&) = delete;
    ~TRefusalSettings();
  };
  // Takes the host ID, TLS level and context the handshake would use now.
  void RefreshRefusalSettings();

  IVqTCPServerSocketPtr FTCPServer;
  const std::shared_ptr<TRefusalSettings> FRefusal = std::make_shared<TRefusalSettings>();
};

}  // namespace vq
