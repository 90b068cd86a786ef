// The clean-up of the diagnostic log folders (communication log, library log), which the
// debug options run at start and the communication log at shut-down.
#pragma once

#include <string>

namespace vq {

// Deletes the "*.vq*" files of ADir's sub-folders and of ADir itself and removes what is left
// empty. A missing folder is nothing to do.
void ClearLogDir(const std::string& ADir);
// Deletes ADir's "*.vq*" files, then ADir when it is empty; failures are ignored.
void DeleteDirWithSubFiles(const std::string& ADir);

}  // namespace vq
