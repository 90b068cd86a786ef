// The local side of the file repository: CRC-32 of a file, UTC file times, the check that a
// name from the site is a plain file name, and placing a file in the cache folder under a
// name that is not taken yet. Folders are given with a trailing '/'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "data/config/config_files.h"

namespace vq {

// zlib's crc32 of the bytes (reflected 0xEDB88320, start and final complement).
uint32_t Crc32(const void* data, size_t size);
// The CRC-32 of the whole file. Raises EVqRemoteFileData (0x1C0003) for a file over
// kMaxRemoteFileSize, EFOpenError when it cannot be opened or read.
uint32_t CalcFileHash(const std::string& file_name);

// A name the site may give a file: not empty, not "." or "..", at most 255 bytes, and without
// '/', '\\', ':' (drive prefixes and streams) or control characters (NUL among them). Only such
// a name is ever joined to a folder.
bool IsSafeRemoteFileName(const std::string& name);

// The file's last-write time as UTC; raises EFOpenError naming the file when it has none.
TUTCTime GetFileUTCTime(const std::string& file_name);
// Raises EFCreateError naming the file when the time cannot be set.
void SetFileUTCTime(const std::string& file_name, TUTCTime time);

// ExtractFileExt, ExtractFileName and ExtractFilePath: data/config/config_files.h.
// File names compared as this system compares them: ignoring ASCII case.
bool SameFileName(const std::string& a, const std::string& b);

// A new name for a download in progress: a new GUID's 32 upper-case hex digits (no braces, no
// dashes) and ".download".
std::string TemporaryDownloadName();

// The target itself when no such file exists, else the first free name of the form
// <folder><name>-<n><extension>, n = 1, 2, 3 ...
std::string GetUniqueTargetFileName(const std::string& target_file_name);

// Places the source in the cache folder under the file name (a free variant of it when taken)
// by copy or move, never overwriting, and returns the path there; empty when it could not
// (the reason is logged). A source that already is that path, or that lies in the cache folder
// with the same extension, is returned as it is. The file name must be a safe remote name.
std::string CopyLocalFileToCacheFolder(const std::string& source_file, const std::string& cache_folder,
                                       const std::string& file_name, bool move);

}  // namespace vq
