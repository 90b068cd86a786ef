/*
 * Pairs each repository failure with its exception type, text and code, so callers raise it by one
 * call that never returns.
 */
#include "client/files/file_repository_errors.h"

namespace vq {

void RaiseFileRepositoryRemoteFileNotFound() {
  throw EVqFileRepositoryNoSuchRemoteFile("File not found in the remote repository.", 0x1C0001);
}

void RaiseFileRepositoryRemoteFileAlreadyExists() {
  throw EVqFileRepositoryRemoteFileAlreadyExists("File already exists in the remote repository.", 0x1C0002);
}

namespace {
// Both too-large raisers share this text and code 0x1C0003 but not a type: EVqRemoteFileData does
// not derive from EVqFileRepository, so a handler for that base misses it.
constexpr const char* kFileTooLargeText = "File is too large. Large files are not supported by file repository.";
}  // namespace

void RaiseFileRepositoryRemoteFileTooLarge() { throw EVqFileRepositoryFileTooLarge(kFileTooLargeText, 0x1C0003); }

void RaiseRemoteFileDataTooLarge() { throw EVqRemoteFileData(kFileTooLargeText, 0x1C0003); }

void RaiseFileRepositoryAddFileFailed() {
  throw EVqFileRepositoryAddFileFailed("Add file to remote repository failed.", 0x1C0004);
}

void RaiseFileRepositoryDownloadFileFailed() {
  throw EVqFileRepositoryDownloadFileFailed("Downloading file from remote repository failed.", 0x1C0006);
}

}  // namespace vq
