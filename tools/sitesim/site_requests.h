// The requests a site server answers on its "SiteManager" sessions. Fixtures come first, so a
// test can replace any answer, even the join's; then the built-in answers:
//   "PingTime"           the request's document with ServerTime (now, UTC) written into it
//   "ClientJoinRequest"  the site information (site_description.h)
//   "CallRegisteredProc" / "CallRegisteredProcLocal" {ComponentID, ProcName, Data, Timeout}:
//                        the fixture "<ComponentID>.<ProcName>", or the built-in
//                        "SiteManager"."GetSiteInfo" and "SiteManager"."GetServersNetworkAddress"
//   anything else        EVqSite "Unknown command (%s)." (code 0xF000A) naming the command, or
//                        "<ComponentID>.<ProcName>" for a call nobody answers
#pragma once

#include <functional>

#include "comm/session/session_intf.h"
#include "sitesim/fixture_store.h"
#include "sitesim/site_description.h"

namespace vq::tools {

class SiteRequestHandler {
 public:
  // The identity is read at every request, so the port can be filled in after the start.
  SiteRequestHandler(const FixtureStore& fixtures, std::function<SiteIdentity()> identity)
      : fixtures_(fixtures), identity_(std::move(identity)) {}

  // Answers the request on the calling thread, or raises: the session layer sends the
  // exception back as the request's error answer.
  void Handle(const IVqRequestPtr& request) const;

 private:
  // Sends the fixture of the key (a document or an error); false when there is none.
  bool AnswerFromFixture(const IVqRequestPtr& request, const std::string& key) const;
  IVqDataPtr CallBuiltIn(const std::string& component, const std::string& procedure) const;

  const FixtureStore& fixtures_;
  std::function<SiteIdentity()> identity_;
};

}  // namespace vq::tools
