/*
 * Hands out blocks of a memfd file by position: MapWrite reserves the next block at FWriteOffset
 * and maps it, MapRead maps a stored one, and UnMap ends either view. AddContent and GetContent
 * wrap these steps around a single copy. FLock covers the reservation and FViews, which remembers
 * how to unmap each address handed out; FWriteOffset is atomic, so the size getters need no lock.
 * Without a file FMMFHandle stays -1, and both map calls test that first.
 */
#include "video/frame/mmf_container.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/debug_log.h"

namespace vq {

namespace {

class TVqMMFContainer final : public IVqMMFContainer {
 public:
  explicit TVqMMFContainer(uint64_t size) : FSize(size) {
    // The size is cast to a signed off_t below, so values above INT64_MAX are refused here.
    if (size > 0 && size <= uint64_t(INT64_MAX)) {
      FMMFHandle = memfd_create("vq-mmf-container", MFD_CLOEXEC);
      if (FMMFHandle >= 0 && ftruncate(FMMFHandle, static_cast<off_t>(size)) != 0) {
        // close may overwrite errno, and the log line below still needs the ftruncate error.
        const int error = errno;
        close(FMMFHandle);
        FMMFHandle = -1;
        errno = error;
      }
    }
    if (FMMFHandle < 0) {
      DebugPrint("MMFContainer create failed with size: " + std::to_string(size) +
                 (size > 0 ? " (" + std::string(std::strerror(errno)) + ")" : std::string()));
    }
  }
  ~TVqMMFContainer() override {
    std::lock_guard guard(FLock);
    // Views still open are unmapped here, so an address handed out must not be used once the
    // container is gone.
    for (const auto& [address, view] : FViews) munmap(view.base, view.length);
    if (FMMFHandle >= 0) close(FMMFHandle);
  }
  TVqMMFContainer(const TVqMMFContainer&) = delete;
  TVqMMFContainer& operator=(const TVqMMFContainer&) = delete;

  int64_t GetSize() const override { return static_cast<int64_t>(FSize); }
  int64_t GetFreeSize() const override { return static_cast<int64_t>(FSize) - GetUsedSize(); }
  int64_t GetUsedSize() const override { return FWriteOffset.load(std::memory_order_acquire); }
  void SetUsedSize(int64_t value) override { FWriteOffset.store(value, std::memory_order_release); }

  bool MapWrite(uint64_t count, uint64_t& position, void*& data) override {
    data = nullptr;
    if (FMMFHandle < 0) return false;
    std::lock_guard guard(FLock);
    const uint64_t offset = static_cast<uint64_t>(FWriteOffset.load(std::memory_order_relaxed));
    // mmap accepts only page-aligned file offsets. With 4096-byte pages, offset 5000 gives base
    // 4096 and page_offset 904; a block of 100 bytes then maps 1004 bytes, and its address is 904
    // into the view.
    const uint64_t base = offset - offset % MMFAllocationGranularity();
    const uint64_t page_offset = offset - base;
    int error = 0;
    // count is held against FSize first, so that FSize - count cannot wrap below zero.
    if (count == 0 || count > FSize || offset > FSize - count) {
      error = ENOSPC;  // the block does not fit in what is left
    } else if (int rc = posix_fallocate(FMMFHandle, static_cast<off_t>(offset), static_cast<off_t>(count)); rc != 0) {
      // posix_fallocate returns its error code and does not set errno.
      error = rc;  // the store cannot grow to hold it
    } else if (!Map(base, page_offset + count, PROT_READ | PROT_WRITE, page_offset, data)) {
      error = errno;
    }
    if (error != 0) {
      Report("TVqMMFContainer.MapWrite() ERROR.", error, count, base, page_offset);
      return false;
    }
    position = offset;
    // The end moves only after the mapping succeeded, so a failed write leaves the position free
    // for the next one.
    FWriteOffset.store(static_cast<int64_t>(offset + count), std::memory_order_release);
    return true;
  }

  bool MapRead(uint64_t position, uint64_t count, void*& data) override {
    data = nullptr;
    if (FMMFHandle < 0) return false;
    const uint64_t base = position - position % MMFAllocationGranularity();
    const uint64_t page_offset = position - base;
    int error = 0;
    if (count == 0 || count > FSize || position > FSize - count) {
      error = EINVAL;  // past the store: mapping it would fault on access
    } else if (std::lock_guard guard(FLock); !Map(base, page_offset + count, PROT_READ, page_offset, data)) {
      error = errno;
    }
    if (error != 0) {
      Report("TVqMMFContainer.MapRead() ERROR.", error, count, base, page_offset);
      return false;
    }
    return true;
  }

  bool UnMap(void* data) override {
    if (data == nullptr) return true;
    std::lock_guard guard(FLock);
    // munmap needs the page-aligned start and the full length, which the block address alone does
    // not give; an unknown address is ignored.
    const auto it = FViews.find(data);
    if (it != FViews.end()) {
      munmap(it->second.base, it->second.length);
      FViews.erase(it);
    }
    return true;
  }

  bool AddContent(const void* data, uint64_t count, uint64_t& position) override {
    void* view = nullptr;
    if (!MapWrite(count, position, view)) return false;
    std::memcpy(view, data, count);
    // The mapping is MAP_SHARED, so the bytes stay in the file after the view is gone.
    UnMap(view);
    return true;
  }

  bool GetContent(uint64_t position, uint64_t count, void* data) override {
    void* view = nullptr;
    if (!MapRead(position, count, view)) return false;
    std::memcpy(data, view, count);
    UnMap(view);
    return true;
  }

 private:
  struct View {
    void* base;
    size_t length;
  };

  // Lock held: maps length bytes at the file offset base and records the view by the block
  // address it hands out.
  bool Map(uint64_t base, uint64_t length, int protection, uint64_t page_offset, void*& data) {
    void* view = mmap(nullptr, length, protection, MAP_SHARED, FMMFHandle, static_cast<off_t>(base));
    if (view == MAP_FAILED) return false;
    data = static_cast<uint8_t*>(view) + page_offset;
    FViews[data] = {view, length};
    return true;
  }

  // MapWrite calls this with FLock held, and std::mutex is not recursive, so nothing here may take
  // the lock.
  void Report(const char* heading, int error, uint64_t count, uint64_t base, uint64_t page_offset) const {
    DebugPrint(std::string(heading) + " Error Code = " + std::to_string(error) + " (" + std::strerror(error) + ")");
    DebugPrint("WriteOffset     = " + std::to_string(GetUsedSize()));
    DebugPrint("ContentSize     = " + std::to_string(count));
    DebugPrint("FileOffset      = " + std::to_string(base));
    DebugPrint("FileLockCount   = " + std::to_string(page_offset + count));
    DebugPrint("PageOffset      = " + std::to_string(page_offset));
    DebugPrint("MapSize         = " + std::to_string(FSize));
  }

  const uint64_t FSize;
  std::mutex FLock;
  int FMMFHandle = -1;
  std::atomic<int64_t> FWriteOffset{0};
  std::map<void*, View> FViews;
};

}  // namespace

uint64_t MMFAllocationGranularity() {
  static const uint64_t granularity = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return granularity;
}

IVqMMFContainerPtr CreateMMFContainer(uint64_t size) { return std::make_shared<TVqMMFContainer>(size); }

}  // namespace vq
