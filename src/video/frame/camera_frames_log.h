// The debug dump of received frame records (debug options section "CameraFramesLog"): each
// image record the live reader takes is saved as a document file under
// <executable folder>/CameraFramesLog/<camera ID>/hh-nn-ss_zzz.vqd (local time), keeping at
// most MaxFileNumber files per process (the oldest deleted first; one that cannot be deleted
// stops the eviction, so the list may grow past the limit). With RemoveFrameFromFrame the
// compressed frame is taken out of the record first (the frame read from it keeps its data).
// Any thread; one lock around the file list. Failures are logged and swallowed.
#pragma once

#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq {

void DumpReceivedFrameRecord(const IVqDataPtr& record, const TGUID& camera_id) noexcept;

}  // namespace vq
