// Fuzzes what the client managers read from a site's answers: the bytes are read as a document
// and handed to the domain tree ("GetSites", with its edits), the file records ("GetFileList")
// with the file-name check that guards every cache path, and the plate groups
// ("GetLicensePlateGroups"). Only the system's exceptions may come out; a record whose name
// passes the check must never hold a path separator or a parent reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "client/domain/domain_model.h"
#include "client/events/plate_recog_manager.h"
#include "client/files/local_file_cache.h"
#include "client/files/remote_file.h"
#include "core/exception.h"
#include "data/vq_data.h"
#include "support/fuzz_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr document = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!document) return 0;
  try {
    vq::IVqClientDomainSitePtr tree = vq::TVqClientDomainSite::FromVqData(*document);
    (void)tree->GetTotalSiteCount();
    (void)tree->GetDetailsText();
    (void)tree->SaveToVqData(true);
    vq::IVqClientDomainSitePtr added = tree->AddChildSite(tree);
    if (added && added->GetLevelCount() > vq::TVqClientDomainSite::kMaxDepth) std::abort();
    if (!tree->GetSites().empty()) (void)tree->ReplaceSubSite(tree->GetSites().back());
  } catch (const vq::Exception&) {
  }
  try {
    vq::IVqDataPtr files = document->ReadVqData("Files");
    for (int i = 0; i < files->GetCount(); ++i) {
      if (files->GetDataType(i) != vq::dtVqData) continue;
      const vq::TVqRemoteFileData record = vq::TVqRemoteFileData::FromVqData(*files->ReadVqData(i), true);
      const std::string& name = record.FRemoteFile.FFileName;
      if (vq::IsSafeRemoteFileName(name) &&
          (name.find('/') != std::string::npos || name == ".." || name.find('\0') != std::string::npos)) {
        std::abort();
      }
      (void)record.SaveToVqData(true);
    }
  } catch (const vq::Exception&) {
  }
  try {
    vq::TVqClientSiteComponentCreateParams params;
    auto plates = std::make_shared<vq::TVqClientPlateRecogManager>(params);
    plates->SetLocalLicensePlateGroups(document);
    for (int n = 0; n <= 31; ++n) {
      (void)plates->GetGroupName(n);
      (void)plates->GetGroupColor(n);
    }
  } catch (const vq::Exception&) {
  }
  return 0;
}
