// A phone in the test's own process: its own communication manager, a connection and login to
// a gateway on loopback, and its joined "SiteManager" session. Calls go as "CallRegisteredProc"
// requests, as the app sends them; a "Stream" session of the same login can be bound to a
// stream ID and read.
#pragma once

#include <memory>
#include <string>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "core/network_address.h"
#include "data/vq_data.h"

namespace vq::testing {

class GatewayPhone {
 public:
  // With `tls`, the phone's links must run over TLS set up so.
  GatewayPhone(int port, const std::string& user, const std::string& password, const TVqSSLCtxSetup& tls = nullptr)
      : communication_(CreateCommunication(nullptr, nullptr, false)) {
    if (tls) {
      communication_->InitSSLCtx(tls);
      communication_->SetSSLSupport(csSSLRequired);
    }
    connection_ = communication_->CreateConnection();
    connection_->Connect(TVqNetworkAddress("127.0.0.1", port));
    login_ = connection_->CreateLogin(user, TPasswordWithText::Create("", password, ""));
    IVqDataPtr response;
    session_ = login_->CreateSession("SiteManager", nullptr, response, "phone");
    session_->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
    site_ = session_->SendRequest("ClientJoinRequest", CreateVqData(), 30);
  }
  ~GatewayPhone() { Close(); }
  GatewayPhone(const GatewayPhone&) = delete;
  GatewayPhone& operator=(const GatewayPhone&) = delete;

  // The gateway's own site description, as the join returned it.
  const IVqDataPtr& Site() const { return site_; }
  const IVqClientLoginPtr& Login() const { return login_; }
  // The phone's "SiteManager" link runs over TLS.
  bool Secure() const { return session_ && session_->GetIsSecure(); }

  // `timeout_s` is the call's own time-out (the gateway's limit for it); the phone waits
  // `wait_s` for the answer (0: as long as the time-out).
  IVqDataPtr Call(const std::string& component, const std::string& proc, const IVqDataPtr& data = nullptr,
                  int32_t timeout_s = 30, int32_t wait_s = 0) {
    IVqDataPtr request = CreateVqData();
    request->WriteString("ComponentID", component);
    request->WriteString("ProcName", proc);
    if (data) request->WriteVqData("Data", data);
    if (timeout_s > 0) request->WriteInteger("Timeout", timeout_s);
    return session_->SendRequest("CallRegisteredProc", request, wait_s > 0 ? wait_s : timeout_s > 0 ? timeout_s : 30);
  }

  // A "Stream" session of this login bound to the stream ID; its datagrams go to `events`.
  IVqClientSessionPtr OpenStream(const TGUID& stream_id, const IVqSessionEventsPtr& events) {
    IVqDataPtr response;
    IVqClientSessionPtr stream = login_->CreateSession("Stream", nullptr, response, "phone stream");
    stream->Start(events ? events : std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
    IVqDataPtr bind = CreateVqData();
    bind->WriteGUID("StreamID", stream_id);
    stream->SendRequest("CreateTCPStream", bind, 30);
    return stream;
  }

  void Close() {
    if (!communication_) return;
    try {
      if (session_) session_->Disconnect();
      if (login_) login_->Logout();
      if (connection_) connection_->Disconnect();
    } catch (const std::exception&) {
      // The gateway may have ended the login first.
    }
    communication_->Shutdown();
    communication_.reset();
  }

 private:
  IVqCommunicationPtr communication_;
  IVqClientConnectionPtr connection_;
  IVqClientLoginPtr login_;
  IVqClientSessionPtr session_;
  IVqDataPtr site_;
};

}  // namespace vq::testing
