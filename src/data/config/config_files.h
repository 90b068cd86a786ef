// File steps of the configuration's save rotation, each durable on return: data is flushed
// before a name points at it, and the folder is flushed after a name changes, so a crash or
// power loss at any point leaves every name either on its old or on its new content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/messages/vq_exception.h"

namespace vq {

// The failure of the configuration storage, raised by its file steps too.
VQ_DECLARE_EXCEPTION(EVqConfigStorage, VqException);

bool ConfigFileExists(const std::string& APath);
// True when the file does not exist, or deleting it succeeds and it is gone afterwards.
bool DoDeleteFile(const std::string& APath);
// Creates (or truncates) the file, writes the bytes and flushes them. Raises EVqConfigStorage
// with the system's reason on failure.
void WriteFileDurably(const std::string& APath, const std::vector<uint8_t>& ABytes);
// Atomically points ATarget at ASource's content (replacing ATarget) and removes the name
// ASource. False when ASource does not exist or the system refuses.
bool DoRenameFile(const std::string& ASource, const std::string& ATarget);
// Gives the content of ASource a second name ATarget (a hard link, or a flushed copy where
// links are not supported); ASource stays. ATarget must not exist. False on failure.
bool DoLinkFile(const std::string& ASource, const std::string& ATarget);

// Copies ASource's content to the new file ATarget and flushes it; ATarget must not exist.
// False on failure (nothing is left under ATarget).
bool DoCopyFile(const std::string& ASource, const std::string& ATarget);

// The file name with its extension (".vqe") replaced by ANewExt (".bak"); a name without an
// extension gets ANewExt appended.
std::string ChangeFileExt(const std::string& AFileName, const std::string& ANewExt);
// The extension with its dot, or empty.
std::string ExtractFileExt(const std::string& AFileName);
// The name without its folder.
std::string ExtractFileName(const std::string& AFileName);
// The folder with a trailing slash, or empty.
std::string ExtractFilePath(const std::string& AFileName);

}  // namespace vq
