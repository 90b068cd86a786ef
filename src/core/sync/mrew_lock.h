// The multi-reader, exclusive-writer lock under TVqMREWSynchronizer: any number of readers or
// one writer. A writer may enter again and may also read; a reader may ask to write (its reads
// are set aside while it waits, so two promoting readers cannot dead-lock each other).
// BeginWrite answers true when no other thread was granted a write between the request and the
// grant; a false answer tells a promoting reader that what it read may be stale. Waiting
// writers hold back new readers (threads already reading may read again).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vq {

class TVqMultiReadExclusiveWriteLock {
 public:
  TVqMultiReadExclusiveWriteLock() = default;
  TVqMultiReadExclusiveWriteLock(const TVqMultiReadExclusiveWriteLock&) = delete;
  TVqMultiReadExclusiveWriteLock& operator=(const TVqMultiReadExclusiveWriteLock&) = delete;

  void BeginRead();
  // Must pair a BeginRead of the same thread.
  void EndRead();
  bool BeginWrite();
  // Must pair a BeginWrite of the same thread.
  void EndWrite();

  // Write grants so far (a momentary value).
  uint32_t RevisionLevel() const;
  int ActiveReaders() const;
  bool IsWriter() const;
  int WaitingWriters() const;
  // Threads held back in BeginRead (a momentary value, for tests that wait until one is).
  int WaitingReaders() const;

 private:
  int& MyReads();
  void DropMyReadsEntry();

  mutable std::mutex FMutex;
  std::condition_variable FReadersGo;
  std::condition_variable FWritersGo;
  int FActiveReaders = 0;  // reads of threads other than the writer, counted per begin
  int FWaitingWriters = 0;
  int FWaitingReaders = 0;
  std::thread::id FWriter;
  int FWriteDepth = 0;
  uint32_t FRevisionLevel = 0;
};

}  // namespace vq
