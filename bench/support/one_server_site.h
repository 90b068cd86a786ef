// A site of one server for benchmarks, served by a communication manager of this process:
// every login is accepted, the join is answered with the server itself (enough for a site
// connection), and every other request with a small document.
#pragma once

#include <memory>
#include <string>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "data/vq_data.h"

namespace vq::bench {

class AcceptAllUsers final : public IVqCommUserAuthentication {
 public:
  TVqAuthenticationResult Authenticate(const TGUID&, const TVqNetworkAddress&, const std::string&,
                                       const TPasswordWithText&, TGUID& user_id) override {
    user_id = user_;
    return TVqAuthenticationResult::arAccepted;
  }

 private:
  TGUID user_ = CreateGUID();
};

class FixedHostID final : public IVqCommGetLocalHostID {
 public:
  explicit FixedHostID(const TGUID& id) : id_(id) {}
  TGUID GetLocalHostID() override { return id_; }

 private:
  TGUID id_;
};

class OneServerSite final : public IVqSessionManager,
                            public IVqSessionEvents,
                            public std::enable_shared_from_this<OneServerSite> {
 public:
  const TGUID server_id = CreateGUID();
  const TGUID site_id = CreateGUID();
  int32_t port = 0;

  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo&, const IVqDataPtr&) override {
    TVqSessionAdmission admission;
    admission.UserResponse = CreateVqData();
    admission.UserResponse->WriteBoolean("Version2", true);
    admission.Events = shared_from_this();
    return admission;
  }
  void OnRequest(const IVqRequestPtr& request) override {
    if (request->GetCommand() == "ClientJoinRequest") {
      IVqDataPtr info = CreateVqData();
      info->WriteGUID("ServerID", server_id);
      info->WriteGUID("SiteID", site_id);
      info->WriteText("DisplayName", "Bench Site");
      info->WriteVqData("Servers")->WriteVqData(server_id)->WriteGUID("ServerID", server_id);
      IVqDataPtr entry = info->WriteVqData("ServersNetworkAddress")->WriteVqData(server_id);
      entry->WriteText("IP", "127.0.0.1");
      entry->WriteInteger("TCPPort", port);
      request->SendResponse(info);
      return;
    }
    IVqDataPtr answer = CreateVqData();
    answer->WriteInteger("Result", 1);
    answer->WriteText("Name", "Entrance");
    request->SendResponse(answer);
  }
  void OnDatagram(const IVqDatagramPtr&) override {}
  void OnDisconnect(const IVqSessionPtr&) override {}

  // A communication manager that serves this site on a free port of 127.0.0.1.
  IVqCommunicationPtr Serve() {
    IVqCommunicationPtr server =
        CreateCommunication(std::make_shared<FixedHostID>(server_id), std::make_shared<AcceptAllUsers>(), false);
    server->RegisterSessionManager("SiteManager", shared_from_this());
    server->StartServer(0);
    port = server->GetTCPPort();
    return server;
  }
};

}  // namespace vq::bench
