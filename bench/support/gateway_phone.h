// A phone for gateway benchmarks: its connection, its login and its joined "SiteManager"
// session, made through this process's communication manager (CreateCommunicationManager
// first), logged out and disconnected when destroyed.
#pragma once

#include <memory>
#include <string>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "data/vq_data.h"

namespace vq::bench {

struct GatewayPhone {
  IVqClientConnectionPtr connection;
  IVqClientLoginPtr login;
  IVqClientSessionPtr session;
  GatewayPhone(int32_t port, const std::string& user, const std::string& password) {
    connection = CommunicationManager()->CreateConnection();
    connection->Connect(TVqNetworkAddress("127.0.0.1", port));
    login = connection->CreateLogin(user, TPasswordWithText::Create("", password, ""));
    IVqDataPtr response;
    session = login->CreateSession("SiteManager", nullptr, response, "bench");
    session->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
    session->SendRequest("ClientJoinRequest", CreateVqData(), 30);
  }
  ~GatewayPhone() {
    session->Disconnect();
    login->Logout();
    connection->Disconnect();
  }
  GatewayPhone(const GatewayPhone&) = delete;
  GatewayPhone& operator=(const GatewayPhone&) = delete;
};

}  // namespace vq::bench
