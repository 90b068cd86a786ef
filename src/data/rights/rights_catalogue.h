// The system's rights as the rights units register them in the catalogue: each right is an
// ID (names below the root "AllAccess", joined by "/", compared byte for byte) with a display
// name and a description. The tables are generated (messages/generated/catalogue_rights.cpp,
// by tools/gen_catalogue/gen_catalogue.py) and checked in. Matching of granted rights against
// these IDs lives in right_paths.h.
#pragma once

#include <cstddef>
#include <iterator>

namespace vq {

struct CatalogueRightRow {
  const char* right_id;
  const char* name;
  const char* description;
};

struct CatalogueRightUnit {
  const char* name;  // e.g. "VqCameraManagerRights"
  const CatalogueRightRow* rows;
  size_t row_count;  // 0 for units that register nothing
};

extern const CatalogueRightUnit kCatalogueRightUnits[];  // in registration order
extern const size_t kCatalogueRightUnitCount;
extern const size_t kCatalogueRightCount;

// The units register their rows through RegisterAllRights (data/messages/messages_register.h).

}  // namespace vq
