// Fuzzes what a site connection reads from a site's answers: the bytes are read as a document
// (the join answer, "GetSiteInfo", "GetServersNetworkAddress", "GetSites") and handed to the
// address table, the site information and the domain tree. Only the system's exceptions may
// come out, and a failed table load must leave the previous table untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/exception.h"
#include "data/vq_data.h"
#include "site/domain_site.h"
#include "site/server_address.h"
#include "site/site_info.h"
#include "support/fuzz_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr document = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!document) return 0;
  vq::TVqServerAddressTable table;
  {
    vq::IVqDataPtr first = vq::CreateVqData();
    first->WriteVqData(vq::CreateGUID())->WriteText("IP", "10.0.0.1");
    table.Load(first);
  }
  for (const char* name : {"ServersNetworkAddress", ""}) {
    vq::IVqDataPtr addresses = *name ? document->ReadVqData(name) : document;
    const vq::TGUIDArray before = table.GetServerIDs();
    try {
      table.Load(addresses);
    } catch (const vq::Exception&) {
      if (table.GetServerIDs() != before) std::abort();  // a failed load changed the table
    }
    for (const vq::TGUID& id : table.GetServerIDs()) {
      (void)table.Find(id)->GetAddress(true);
    }
  }
  try {
    vq::TVqSiteInfo info;
    info.Refresh(*document);
    (void)vq::HasRequiredSiteInfoItems(*document);
    (void)info.FindServer(info.MasterID);
  } catch (const vq::Exception&) {
  }
  try {
    vq::TVqDomainSite tree(*document);
    (void)tree.GetExternalAddresses();
    (void)tree.GetSite(vq::CreateGUID());
    (void)tree.GetDebugData();
  } catch (const vq::Exception&) {
  }
  return 0;
}
