// The built-in texts of the message catalogue, one table per message unit, in the order in
// which the units register. The tables are generated (generated/catalogue_messages.cpp, by
// tools/gen_catalogue/gen_catalogue.py) and checked in.
#pragma once

#include <cstddef>
#include <iterator>

#include "data/messages/message_code.h"

namespace vq {

// One row: a single code (last_code == code) with its text, or a numbered range whose codes
// each register `text` formatted with the number (code - number_base).
struct CatalogueMessageRow {
  TMessageCode code;
  TMessageCode last_code;
  TMessageCode number_base;
  const char* text;
};

struct CatalogueMessageUnit {
  const char* name;                 // e.g. "VqCommunicationMessages"
  int module;                       // module number of its codes; -1: registers nothing
  const CatalogueMessageRow* rows;  // registration order
  size_t row_count;
  bool has_event_log_routine;       // has a (here always empty) event-log registration
};

extern const CatalogueMessageUnit kCatalogueMessageUnits[];
extern const size_t kCatalogueMessageUnitCount;
extern const size_t kCatalogueMessageCount;  // codes once the ranges are counted out

}  // namespace vq
