// Files that survive a crash or a power loss whole. Data is flushed before a name points at
// it, and the folder is flushed after a name changes, so after a crash at any point a name
// holds either its old or its new content, never half of one. Configuration storage, key
// files, exception dumps and the tools' state files all write this way.
#pragma once

#include <cstddef>
#include <string>

namespace vq::platform {

// The step of a durable write that failed, so a caller can say what went wrong in its terms.
enum class FileStep {
  kCreate,  // opening the file (EEXIST: an exclusive create found the name taken)
  kWrite,   // writing the bytes
  kFlush,   // fsync or close
  kName,    // giving the finished file its name (EEXIST: kKeepExisting found the name taken)
};

// 0 on success; otherwise the errno of the failing step.
struct FileWriteResult {
  int error = 0;
  FileStep step = FileStep::kCreate;  // meaningful only when error != 0
  explicit operator bool() const { return error == 0; }
};

struct FileWriteOptions {
  unsigned mode = 0666;     // for open(2), so the umask applies unless exact_mode
  bool exact_mode = false;  // set mode after the create: the umask neither widens nor narrows it
  bool exclusive = false;   // refuse an existing file instead of truncating it
};

// Creates (or truncates) `path`, writes all `size` bytes, flushes them to disk and closes the
// file. A file this call created or truncated is removed again when a later step fails, so no
// half-written file is left behind. Never throws.
FileWriteResult WriteFileSynced(const std::string& path, const void* data, size_t size,
                                const FileWriteOptions& options = {}) noexcept;

// How WriteFileAtomically names the finished file.
enum class FileInstall {
  kReplace,       // rename(2): an existing `path` is replaced atomically
  kKeepExisting,  // link(2): an existing `path` stays and the call fails with EEXIST (first writer wins)
};

// The whole durable write: the bytes go to `temp` (WriteFileSynced), which then becomes
// `path` as `install` says; `temp` is gone afterwards whatever happened, and the folder is
// flushed. A reader of `path` never sees a partial file. Never throws.
FileWriteResult WriteFileAtomically(const std::string& path, const std::string& temp, const void* data,
                                    size_t size, FileInstall install, const FileWriteOptions& options = {}) noexcept;

// Flushes the folder that holds `path` (its entries: creations, renames, deletions). Best
// effort: a folder that cannot be opened is left as it is.
void SyncFolderOf(const std::string& path) noexcept;

}  // namespace vq::platform
