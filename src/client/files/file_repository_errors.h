// The failures of the file repository and the size limit every transfer and hash keeps to;
// shared by the remote-file records and the local cache, which both raise them.
#pragma once

#include <cstdint>

#include "data/messages/vq_exception.h"

namespace vq {

// Files up to this size (inclusive) can be hashed, uploaded and downloaded.
inline constexpr int64_t kMaxRemoteFileSize = 2097152;

// The coded failures of the repository; the texts are the catalogue's (module 0x1C).
VQ_DECLARE_EXCEPTION(EVqFileRepository, VqException);
VQ_DECLARE_EXCEPTION(EVqFileRepositoryNoSuchRemoteFile, EVqFileRepository);
VQ_DECLARE_EXCEPTION(EVqFileRepositoryRemoteFileAlreadyExists, EVqFileRepository);
VQ_DECLARE_EXCEPTION(EVqFileRepositoryFileTooLarge, EVqFileRepository);
VQ_DECLARE_EXCEPTION(EVqFileRepositoryAddFileFailed, EVqFileRepository);
VQ_DECLARE_EXCEPTION(EVqFileRepositoryDownloadFileFailed, EVqFileRepository);
VQ_DECLARE_EXCEPTION(EVqRemoteFileData, VqException);

[[noreturn]] void RaiseFileRepositoryRemoteFileNotFound();
[[noreturn]] void RaiseFileRepositoryRemoteFileAlreadyExists();
[[noreturn]] void RaiseFileRepositoryRemoteFileTooLarge();
[[noreturn]] void RaiseFileRepositoryAddFileFailed();
[[noreturn]] void RaiseFileRepositoryDownloadFileFailed();
// EVqRemoteFileData with the too-large code and text (the hash's refusal).
[[noreturn]] void RaiseRemoteFileDataTooLarge();

}  // namespace vq
