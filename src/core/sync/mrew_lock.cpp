#include "core/sync/mrew_lock.h"

#include <vector>

namespace vq {
namespace {

// Per thread: the reads it holds on each lock, so re-entrant reads never wait behind a writer
// and a promoting reader can set exactly its own reads aside.
struct ThreadReads {
  const void* Lock;
  int Count;
};
thread_local std::vector<ThreadReads> t_reads;

}  // namespace

int& TVqMultiReadExclusiveWriteLock::MyReads() {
  for (auto& r : t_reads) {
    if (r.Lock == this) return r.Count;
  }
  t_reads.push_back({this, 0});
  return t_reads.back().Count;
}

void TVqMultiReadExclusiveWriteLock::DropMyReadsEntry() {
  for (size_t i = 0; i < t_reads.size(); ++i) {
    if (t_reads[i].Lock == this && t_reads[i].Count == 0) {
      t_reads[i] = t_reads.back();
      t_reads.pop_back();
      return;
    }
  }
}

void TVqMultiReadExclusiveWriteLock::BeginRead() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(FMutex);
  int& mine = MyReads();
  if (FWriter == me) {  // a writer may read; its reads do not count against writers
    ++mine;
    return;
  }
  if (mine == 0) {
    ++FWaitingReaders;
    FReadersGo.wait(lock, [&] { return FWriter == std::thread::id() && FWaitingWriters == 0; });
    --FWaitingReaders;
  }
  ++mine;
  ++FActiveReaders;
}

void TVqMultiReadExclusiveWriteLock::EndRead() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(FMutex);
  int& mine = MyReads();
  if (mine > 0) --mine;
  if (mine == 0) DropMyReadsEntry();
  if (FWriter == me) return;
  if (FActiveReaders > 0 && --FActiveReaders == 0) FWritersGo.notify_all();
}

bool TVqMultiReadExclusiveWriteLock::BeginWrite() {
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(FMutex);
  if (FWriter == me) {
    ++FWriteDepth;
    return true;
  }
  const uint32_t requested_at = FRevisionLevel;
  const int mine = MyReads();
  if (mine == 0) DropMyReadsEntry();
  FActiveReaders -= mine;  // promotion: set our reads aside while we wait
  if (mine > 0 && FActiveReaders == 0) FWritersGo.notify_all();
  ++FWaitingWriters;
  FWritersGo.wait(lock, [&] { return FWriter == std::thread::id() && FActiveReaders == 0; });
  --FWaitingWriters;
  FWriter = me;
  FWriteDepth = 1;
  ++FRevisionLevel;
  return FRevisionLevel == requested_at + 1;
}

void TVqMultiReadExclusiveWriteLock::EndWrite() {
  std::unique_lock<std::mutex> lock(FMutex);
  if (FWriter != std::this_thread::get_id() || FWriteDepth <= 0) return;  // caller error: ignore
  if (--FWriteDepth > 0) return;
  FWriter = std::thread::id();
  // Reads this thread still holds (taken before promotion or while writing) count again.
  FActiveReaders += MyReads();
  if (MyReads() == 0) DropMyReadsEntry();
  if (FWaitingWriters > 0 && FActiveReaders == 0) {
    FWritersGo.notify_all();
  } else {
    FReadersGo.notify_all();
    FWritersGo.notify_all();
  }
}

uint32_t TVqMultiReadExclusiveWriteLock::RevisionLevel() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FRevisionLevel;
}

int TVqMultiReadExclusiveWriteLock::ActiveReaders() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FActiveReaders;
}

bool TVqMultiReadExclusiveWriteLock::IsWriter() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FWriter == std::this_thread::get_id();
}

int TVqMultiReadExclusiveWriteLock::WaitingWriters() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FWaitingWriters;
}

int TVqMultiReadExclusiveWriteLock::WaitingReaders() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FWaitingReaders;
}

}  // namespace vq
