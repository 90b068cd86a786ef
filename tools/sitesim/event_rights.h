// Which of the site's events a user may receive. A site sends a user only the events of the
// cameras the user has the right to see, on the live event streams and in event searches alike:
// an event belongs to a camera when its source ("SourceID") is the camera or its view action
// shows it ("ViewActionType" "vatCamera" with the camera as "ViewActionID"). The configuration
// names, per login name, the cameras a user has no right to:
//
//   [denied_cameras]
//   guest = {GUID} {GUID}    (commas or spaces between them)
//
// Every other event goes to every user. Immutable once made: any thread may ask.
#pragma once

#include <map>
#include <set>
#include <string>

#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq::tools {

class EventRights {
 public:
  // Raises std::runtime_error naming the entry when a camera is no braced GUID.
  void DenyCameras(const std::string& login_name, const std::string& cameras);

  // Whether the user may receive the event document; the login name compares exactly.
  bool MayReceive(const std::string& login_name, const IVqData& event) const;
  // The login names with denied cameras.
  std::set<std::string> Users() const;

 private:
  std::map<std::string, std::set<TGUID>> denied_;
};

}  // namespace vq::tools
