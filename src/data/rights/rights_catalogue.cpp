/*
 * Passes each row of a unit to RegisterRight in table order; when row_count is 0, rows is never
 * read.
 */
#include "data/rights/rights_catalogue.h"

#include "data/messages/messages_register.h"

namespace vq {

void RegisterCatalogueRights(const CatalogueRightUnit& unit) {
  for (size_t i = 0; i < unit.row_count; ++i) {
    const CatalogueRightRow& row = unit.rows[i];
    RegisterRight(row.right_id, row.name, row.description);
  }
}

}  // namespace vq
