// Call stacks for diagnostics (lock statistics, exception dumps, the communication log).
// Frames come from the unwinder (backtrace); routine names from the program's dynamic symbol
// table, demangled. The stack as a document is DumpSimpleCallStackToVqData
// (data/vq_data_call_stack.h). Line numbers are not read (0): the program carries no line tables at run
// time, and names with offsets are what the dumps need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

struct TVqCallStackLocationInfo {
  uintptr_t Address = 0;
  std::string UnitName;        // the binary or library the frame lies in
  std::string ProcedureName;   // demangled; "Invalid proc location" when unknown
  int32_t OffsetFromProcName = 0;
  int32_t LineNumber = 0;
  int32_t OffsetFromLineNumber = 0;
  std::string SourceName;
  std::string BinaryFileName;
};
using TVqCallStackLocationInfoArray = std::vector<TVqCallStackLocationInfo>;

// The calling thread's stack, skipping ignore_levels frames above the caller of this routine
// (0: the first entry is the caller). At most 64 frames. Any thread.
TVqCallStackLocationInfoArray GetCallStackInfoArray(int ignore_levels = 0);

}  // namespace vq
