/*
 * Logs in at a site by trying the given addresses in order and hands back a client for the first
 * one that works. Each attempt builds a fresh connection manager, connects with it as the event
 * receiver, and lists the connection there, with the components' connect step left to a worker.
 * The client then holds both objects; its Disconnect, which the destructor also runs, ends the
 * connection before unlisting it.
 */
#include <exception>
#include <mutex>

#include "rtspserver/rtsp_server_errors.h"
#include "rtspserver/rtsp_site_client.h"
#include "site/connection_manager.h"
#include "site/site_connection.h"

namespace vq {
namespace {

class SiteConnectionClient final : public IVqRTSPSiteClient {
 public:
  SiteConnectionClient(IVqSiteConnectionPtr site, IVqConnectionManagerPtr manager)
      : site_(std::move(site)), manager_(std::move(manager)) {}
  ~SiteConnectionClient() override { Disconnect(); }

  IVqSiteConnectionPtr GetSiteConnection() const override {
    std::lock_guard lock(mutex_);
    return site_;
  }
  IVqConnectionManagerPtr GetConnectionManager() const override {
    std::lock_guard lock(mutex_);
    return manager_;
  }

  IVqDataPtr QueryRTSPUser(const IVqDataPtr& request, int32_t timeout_s) override {
    IVqSiteConnectionPtr site = GetSiteConnection();
    // After Disconnect the member is null and the query answers null. A query that already took
    // its copy keeps the connection object alive until its call returns, without holding the lock.
    if (!site) return nullptr;
    return site->CallRegisteredProc("SecurityManager", "QueryRTSPUser", request, timeout_s);
  }

  void Disconnect() override {
    IVqSiteConnectionPtr site;
    IVqConnectionManagerPtr manager;
    {
      // Swapping the members out under the lock lets one caller do the teardown: a second
      // Disconnect, or the destructor after an explicit one, finds nulls and does nothing.
      std::lock_guard lock(mutex_);
      site.swap(site_);
      manager.swap(manager_);
    }
    if (site) site->Disconnect();
    if (site && manager) manager->DeleteSiteConnectionFromList(site);
  }

 private:
  mutable std::mutex mutex_;
  IVqSiteConnectionPtr site_;
  IVqConnectionManagerPtr manager_;
};

class SiteConnectionLogin final : public IVqRTSPSiteLogin {
 public:
  SiteConnectionLogin(std::vector<TVqNetworkAddress> addresses, std::string login_name, TPasswordWithText password)
      : addresses_(std::move(addresses)), login_name_(std::move(login_name)), password_(std::move(password)) {}
  ~SiteConnectionLogin() override { password_.Clear(); }

  IVqRTSPSiteClientPtr Login() override {
    // Without this check the loop would not run and last would stay null, which
    // std::rethrow_exception must not be given.
    if (addresses_.empty()) throw EVqRTSPServer("The RTSP server has no site server address to log in at.");
    std::exception_ptr last;
    for (const TVqNetworkAddress& address : addresses_) {
      try {
        TVqSiteConnectionParams params;
        params.NetworkAddress = address;
        params.LoginName = login_name_;
        params.Password = password_;
        params.ClientType = ctRTSPGateway;
        // The login's own connection manager: the live video engine reaches the site's
        // servers through one.
        IVqConnectionManagerPtr manager = CreateConnectionManager();
        params.Events = std::dynamic_pointer_cast<IVqSiteConnectionEvents>(manager);
        IVqSiteConnectionPtr site = CreateSiteConnection(std::move(params));
        manager->AddNewSiteConnectionToList(site, true);
        return std::make_shared<SiteConnectionClient>(std::move(site), std::move(manager));
      } catch (...) {
        // A later failure replaces an earlier one: with two addresses that both fail, the caller
        // sees the second error.
        last = std::current_exception();
      }
    }
    std::rethrow_exception(last);
  }

 private:
  const std::vector<TVqNetworkAddress> addresses_;
  const std::string login_name_;
  TPasswordWithText password_;
};

}  // namespace

IVqRTSPSiteLoginPtr CreateRTSPSiteConnectionLogin(std::vector<TVqNetworkAddress> addresses, std::string login_name,
                                                  TPasswordWithText password) {
  return std::make_shared<SiteConnectionLogin>(std::move(addresses), std::move(login_name), std::move(password));
}

}  // namespace vq
