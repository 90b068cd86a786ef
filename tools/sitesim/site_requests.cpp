#include "sitesim/site_requests.h"

#include <exception>

#include "core/utc_time.h"
#include "data/messages/comm_errors.h"
#include "data/messages/error_document.h"
#include "data/vq_data.h"
#include "sitesim/activity_log.h"
#include "sitesim/site_errors.h"

namespace vq::tools {

void RaiseUnknownCommand(const std::string& command) {
  throw EVqSite(kMsgCommUnknownCommand, MessageArgs(command));
}

bool SiteRequestHandler::AnswerFromFixture(const IVqRequestPtr& request, const std::string& key) const {
  Fixture fixture = fixtures_.Find(key);
  if (!fixture.document) return false;
  if (!fixture.error) {
    request->SendResponse(fixture.document);
    return true;
  }
  // The error travels as the fixture wrote it: class, text, code and arguments.
  try {
    std::rethrow_exception(CreateExceptionFromErrorDocument(*fixture.document));
  } catch (const std::exception& e) {
    request->SendError(e);
  }
  return true;
}

IVqDataPtr SiteRequestHandler::CallBuiltIn(const std::string& component, const std::string& procedure) const {
  if (component == "SiteManager") {
    if (procedure == "GetSiteInfo") return BuildSiteInfo(identity_());
    if (procedure == "GetServersNetworkAddress") return BuildServersNetworkAddress(identity_());
  }
  return nullptr;
}

void SiteRequestHandler::Handle(const IVqRequestPtr& request) const {
  const std::string command = request->GetCommand();
  IVqDataPtr data = request->GetData();

  if (command == "CallRegisteredProc" || command == "CallRegisteredProcLocal") {
    const std::string component = data ? data->ReadString("ComponentID") : std::string();
    const std::string procedure = data ? data->ReadString("ProcName") : std::string();
    const std::string key = component + "." + procedure;
    Report("call " + Printable(key));
    if (AnswerFromFixture(request, key)) return;
    if (IVqDataPtr answer = CallBuiltIn(component, procedure)) {
      request->SendResponse(answer);
      return;
    }
    RaiseUnknownCommand(key);
  }

  if (command != "PingTime") Report("request " + Printable(command));
  if (AnswerFromFixture(request, command)) return;
  if (command == "PingTime") {
    IVqDataPtr answer = data ? data : CreateVqData();
    answer->WriteUTCTime("ServerTime", GetSystemTimeAsUTCTime());
    request->SendResponse(answer);
    return;
  }
  if (command == "ClientJoinRequest") {
    request->SendResponse(BuildSiteInfo(identity_()));
    return;
  }
  RaiseUnknownCommand(command);
}

}  // namespace vq::tools
