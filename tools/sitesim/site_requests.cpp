#include "sitesim/site_requests.h"

#include <exception>
#include <string>
#include <vector>

#include "core/utc_time.h"
#include "data/compressed_reply.h"
#include "data/messages/comm_errors.h"
#include "data/messages/error_document.h"
#include "data/vq_data.h"
#include "sitesim/activity_log.h"
#include "sitesim/request_log.h"
#include "sitesim/site_errors.h"

namespace vq::tools {
namespace {

// A filler reply is test material, not a way to make the simulator allocate without bound.
constexpr int32_t kMaxFillerSize = 256 << 20;

bool WantsCompressedReply(const IVqDataPtr& call) {
  IVqDataPtr arguments = call->ReadVqData("Data");
  return arguments->ReadVqData("__Compressions")->StringExists("ZLib");
}

std::string CallerLoginName(const IVqRequestPtr& request) {
  IVqSessionPtr session = request->GetSession();
  IVqLoginPtr login = session ? session->GetLogin() : nullptr;
  return login ? login->GetLoginName() : std::string();
}

}  // namespace

void RaiseCodedUnknownCommand(const std::string& command) {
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

IVqDataPtr SiteRequestHandler::CallBuiltIn(const IVqRequestPtr& request, const std::string& component,
                                           const std::string& procedure, const IVqDataPtr& data) const {
  if (hooks_.call) {
    if (IVqDataPtr answer = hooks_.call(request, component, procedure, data ? data->ReadVqData("Data") : nullptr)) {
      return answer;
    }
  }
  if (component == "SiteManager") {
    if (procedure == "GetSiteInfo") return BuildSiteInfo(identity_());
    if (procedure == "GetServersNetworkAddress") return BuildServersNetworkAddress(identity_());
  }
  if (component == "DomainManager" && procedure == "GetSites") return BuildDomainTree(identity_());
  // What a client's managers load at every login: a site that has none of these answers an
  // empty list, as a real one does (an unknown command would be an error in the client's log).
  // (The device list and the rights are a fixture's: a site without them is a site that
  // refuses, and the client's security manager asks more of a site that gives rights.)
  static const char* const kEmptyLists[] = {
      "FileRepository.GetFileList",
      "AlarmManager.GetDetectors",     "AlarmManager.GetPartitions",        "AlarmManager.GetActions",
      "AlarmManager.GetDetectorSounds", "IOSubDeviceManager.GetIOSubDeviceList", "MonitorModuleMgr.GetMonitors",
      "PlateRecogMgr.GetLicensePlateGroups", "AudioSourceManager.GetAudioSourceList",
      "IntelligentLiveViewMgr.GetPresetList", "ClipStorageMgr.GetClips", "MapManager.GetMaps"};
  const std::string key = component + "." + procedure;
  for (const char* empty : kEmptyLists) {
    if (key == empty) return CreateVqData();
  }
  if (component == "SiteSim" && procedure == "Filler") {
    const int32_t size = data->ReadVqData("Data")->ReadInteger("Size");
    if (size < 0 || size > kMaxFillerSize) throw EVqSite("Filler size out of range");
    IVqDataPtr answer = CreateVqData();
    std::vector<uint8_t> zeros(static_cast<size_t>(size));
    answer->WriteRawData("Filler", zeros.data(), zeros.size());
    return answer;
  }
  return nullptr;
}

void SiteRequestHandler::HandleCall(const IVqRequestPtr& request, const IVqDataPtr& data) const {
  const std::string component = data ? data->ReadString("ComponentID") : std::string();
  const std::string procedure = data ? data->ReadString("ProcName") : std::string();
  const std::string key = component + "." + procedure;
  Report("call " + Printable(key) + " on server " + std::to_string(hooks_.server_index));
  const bool compress = data && WantsCompressedReply(data);
  // "<key>@<login name>" answers one user alone (rights differ between users).
  std::string found_key = key + "@" + CallerLoginName(request);
  Fixture fixture = fixtures_.Find(found_key);
  if (!fixture.document) fixture = fixtures_.Find(found_key = key);
  if (fixture.document && fixture.error) {
    AnswerFromFixture(request, found_key);
    return;
  }
  IVqDataPtr answer = fixture.document ? fixture.document : CallBuiltIn(request, component, procedure, data);
  if (!answer) RaiseCodedUnknownCommand(key);
  request->SendResponse(compress ? ServerCompressResponse(answer) : answer);
}

void SiteRequestHandler::Handle(const IVqRequestPtr& request) const {
  const std::string command = request->GetCommand();
  IVqDataPtr data = request->GetData();
  if (hooks_.log) hooks_.log->Record(hooks_.server_index, request);

  if (command == "CallRegisteredProc" || command == "CallRegisteredProcLocal") {
    HandleCall(request, data);
    return;
  }
  if (command == "SiteSimControl" && hooks_.control) {
    hooks_.control(request);
    return;
  }
  if (hooks_.extra && hooks_.extra(request)) return;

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
  RaiseCodedUnknownCommand(command);
}

}  // namespace vq::tools
