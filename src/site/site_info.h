// What a site tells about itself in its join answer and "GetSiteInfo": the site's identity
// and its servers' names and features. The site connection keeps the latest one.
#pragma once

#include <string>
#include <vector>

#include "core/guid.h"
#include "data/features/site_common.h"
#include "data/vq_data_fwd.h"

namespace vq {

struct TVqSiteServerRecord {
  TGUID ServerID;
  std::string DisplayName;
  TVqServerFeatures Features;
};

struct TVqSiteInfo {
  TGUID SiteID;
  std::string DisplayName;
  std::string Description;
  TGUID MasterID;
  std::vector<TVqSiteServerRecord> Servers;

  // Reads "SiteID", "DisplayName", "Description", "MasterID", and replaces the servers from
  // "Servers" when that document has items.
  void Refresh(const IVqData& data);
  const TVqSiteServerRecord* FindServer(const TGUID& server_id) const;
};

// The four items without which a join answer is not applied.
bool HasRequiredSiteInfoItems(const IVqData& data);

}  // namespace vq
