/*
 * Logs the RTSP server in at the site by wrapping a gateway client. Login builds the wrapper
 * first, names it as the client's release callback, connects the client and only then attaches it,
 * so a returned wrapper was given a client whose Connect came back. Calls then pass through the
 * wrapper to the client, and the client's own end comes back through ReleaseClient to the RTSP
 * server, which is held weakly.
 */
#include "gateway/service/gateway_rtsp_login.h"

#include <mutex>

#include "data/rights/builtin_users.h"
#include "gateway/service/gateway_client.h"

namespace vq {
namespace {

// One login: the gateway client, seen by the RTSP server through its site connection and
// connection manager. A client that ends itself is handed to the server, which logs in anew.
class TVqGatewayRTSPSiteClient final : public IVqRTSPSiteClient,
                                       public IVqGatewayClientReleaseCallback,
                                       public std::enable_shared_from_this<TVqGatewayRTSPSiteClient> {
 public:
  explicit TVqGatewayRTSPSiteClient(std::weak_ptr<IVqRTSPServer> server) : server_(std::move(server)) {}

  void Attach(IVqGatewayClientPtr client) {
    std::lock_guard<std::mutex> g(lock_);
    client_ = std::move(client);
  }

  // Null before Attach and after Disconnect, so callers must check; the same goes for the two
  // methods below.
  IVqSiteConnectionPtr GetSiteConnection() const override {
    IVqGatewayClientPtr client = Client();
    return client ? client->GetSiteConnection() : nullptr;
  }
  IVqConnectionManagerPtr GetConnectionManager() const override {
    IVqGatewayClientPtr client = Client();
    return client ? client->GetConnectionManager() : nullptr;
  }
  // Through the dispatch table, whose row lets this call through for the RTSP login alone.
  IVqDataPtr QueryRTSPUser(const IVqDataPtr& request, int32_t timeout_s) override {
    IVqGatewayClientPtr client = Client();
    return client ? client->ProcessCall("SecurityManager", "QueryRTSPUser", request, timeout_s) : nullptr;
  }
  void Disconnect() override {
    IVqGatewayClientPtr client;
    {
      std::lock_guard<std::mutex> g(lock_);
      // The swap hands the client to one caller only, so a repeated Disconnect does nothing.
      // Disconnecting after the non-recursive lock is released lets a callback re-enter this
      // object without deadlock.
      client.swap(client_);
    }
    if (client) client->Disconnect();
  }

  // IVqGatewayClientReleaseCallback
  void ReleaseClient(const IVqGatewayClientPtr&) override {
    if (IVqRTSPServerPtr server = server_.lock()) {
      server->ReleaseClient(shared_from_this());  // forgets this login and disconnects it
    } else {
      Disconnect();
    }
  }

 private:
  IVqGatewayClientPtr Client() const {
    // Returns a shared copy, so the client outlives a call in progress even if Disconnect empties
    // the field meanwhile.
    std::lock_guard<std::mutex> g(lock_);
    return client_;
  }

  const std::weak_ptr<IVqRTSPServer> server_;
  mutable std::mutex lock_;
  IVqGatewayClientPtr client_;
};

class TVqGatewayRTSPLogin final : public IVqGatewayRTSPLogin {
 public:
  explicit TVqGatewayRTSPLogin(TVqGatewayRTSPLoginParams params) : params_(std::move(params)) {}

  void SetServer(const std::weak_ptr<IVqRTSPServer>& server) override {
    // Login copies this pointer when it starts, so a login made before the server is set keeps an
    // empty one and just disconnects itself on release.
    std::lock_guard<std::mutex> g(lock_);
    server_ = server;
  }

  IVqRTSPSiteClientPtr Login() override {
    std::weak_ptr<IVqRTSPServer> server;
    {
      std::lock_guard<std::mutex> g(lock_);
      server = server_;
    }
    const TVqBuiltInCommunicationUser user = BuiltInGatewayUser();
    auto login = std::make_shared<TVqGatewayRTSPSiteClient>(server);
    TVqGatewayClientParams p;
    p.ClientType = ctRTSPGateway;
    p.ReleaseCallback = login;
    p.NetworkAddresses = params_.Servers;
    p.OwnSiteID = params_.OwnSiteID;
    p.OwnServerID = params_.OwnServerID;
    p.LoginID = CreateGUID();
    p.LoginName = user.FLoginName;
    p.Password = user.GetPasswordWithText();
    p.ProbeTimeoutMs = params_.ProbeTimeoutMs;
    p.Communication = params_.Communication;
    p.LocalHostID = params_.LocalHostID;
    auto client = std::make_shared<TVqGatewayClient>(std::move(p));
    client->Connect();  // raises the site's refusal with nothing left connected
    login->Attach(std::move(client));
    return login;
  }

 private:
  // Fixed at construction and copied by each Login, so it is read without the lock, which guards
  // server_ alone.
  const TVqGatewayRTSPLoginParams params_;
  std::mutex lock_;
  std::weak_ptr<IVqRTSPServer> server_;
};

}  // namespace

IVqGatewayRTSPLoginPtr CreateGatewayRTSPLogin(TVqGatewayRTSPLoginParams params) {
  return std::make_shared<TVqGatewayRTSPLogin>(std::move(params));
}

}  // namespace vq
