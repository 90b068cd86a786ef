#include "core/mem.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <typeinfo>

#include "core/file_stream.h"

namespace vq {
namespace {

std::string SizeText(size_t size) { return std::to_string(size); }

// Blocks of 1 KiB and more come in sizes of eight steps to each doubling (at most an eighth
// more than asked). A stream's frames differ by a few per cent from one to the next, so blocks
// sized to the byte had nearly as many sizes as frames: a freed block mostly fitted no later
// one exactly, each new block was carved from a larger hole, and the pieces left beside blocks
// still in use were too small for the next frame: under phones that come and go, the heap's
// free memory grew that way. A freed block of a class fits any later request of its class
// whole.
constexpr size_t kBlockClassFrom = 1024;

size_t BlockClass(size_t size) noexcept {
  if (size < kBlockClassFrom) return size;
  const size_t step = std::bit_floor(size) / 8;
  return std::min((size + step - 1) & ~(step - 1), kMaxVqMemSize);
}

class TVqMemPool;

// The idle-bytes limit the large bands share: a band may keep what the others leave, and all
// of them together keep no more than one large part would.
struct TVqMemBudget {
  explicit TVqMemBudget(size_t limit) : max_bytes(limit) {}
  bool TryTake(size_t bytes) noexcept {
    size_t used = used_bytes.load(std::memory_order_relaxed);
    do {
      if (bytes > max_bytes || used > max_bytes - bytes) return false;
    } while (!used_bytes.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t bytes) noexcept { used_bytes.fetch_sub(bytes, std::memory_order_relaxed); }
  const size_t max_bytes;
  std::atomic<size_t> used_bytes{0};
};

// IVqMem first: calls through the interface, the common case, then need no this-adjustment.
class TVqMem final : public IVqMem, public TVqInterfacedPoolObject {
 public:
  TVqMem(IVqInterfacePoolPtr self, TVqMemPool* pool);
  // SetSize for a buffer just taken from the pool: mostly its kept block is large enough.
  void SetSizeFresh(size_t size) {
    if (size <= capacity_ && size > 0 && size >= capacity_ / FreshShrinkRatio(capacity_)) {
      size_ = size;
      return;
    }
    if (size == 0 || size > kMaxVqMemSize) {
      SetSize(size);
      return;
    }
    // A fresh buffer holds no data: a new block, not a resize that would copy the old bytes.
    // The block has room to spare: buffers of one stream come back to the pool in any order,
    // and frames a few per cent larger than the one before would otherwise miss most kept
    // blocks and go to the allocator.
    const size_t block = std::min({BlockClass(size + size / 4), kMaxVqMemSize, std::max(size, max_kept_block_)});
    FreeBlock();
    data_ = static_cast<uint8_t*>(heap_->AllocMem(block));
    capacity_ = block;
    size_ = size;
  }
  ~TVqMem() override {
    source_.reset();
    FreeBlock();
    GiveBudget();
  }

  IVqMemPoolPtr GetPool() const override;
  uint8_t* GetMemory() override { return Memory(); }
  const uint8_t* GetMemory() const override { return Memory(); }
  size_t GetSize() const noexcept override { return size_; }
  TCVqMemBuffer GetMemBuffer() override { return {Memory(), size_}; }
  void SetSize(size_t size) override;
  void Map(const IVqMemPtr& source, size_t offset, size_t count) override;
  bool IsMapped() const noexcept override { return mapped_; }
  void LoadFromFile(const std::string& file_name) override;
  void SaveToFile(const std::string& file_name) const override;

  // This buffer when it is one of ours (every buffer of the system is; the test is one
  // comparison, where a dynamic_cast walks the class tree).
  static TVqMem* Of(IVqMem* mem) noexcept {
    return mem && typeid(*mem) == typeid(TVqMem) ? static_cast<TVqMem*>(mem) : nullptr;
  }
  TVqMemPool& OwnPool() const noexcept { return *mem_pool_; }
  // Checks a range of this buffer for a view; raises as Map.
  void CheckRange(size_t offset, size_t count) const {
    if (offset > size_ || count > size_ - offset) throw EVqMem("VqMem.Map failed: Offset and Count are out of range");
  }
  // Makes this buffer a view of count bytes at offset in the range source (this buffer,
  // already checked) shows: the root and the offset in it.
  const IVqMemPtr& RootOf(const IVqMemPtr& source) const { return mapped_ ? source_ : source; }
  size_t RootOffset(size_t offset) const { return mapped_ ? offset_ + offset : offset; }
  void MapRoot(const IVqMemPtr& root, size_t root_offset, size_t count) {
    source_.reset();
    FreeBlock();
    source_ = root;
    offset_ = root_offset;
    size_ = count;
    mapped_ = true;
  }

 protected:
  // An idle buffer is empty; it may keep its block (within the pool's limits) for the next
  // user, so the hot path of frames never goes to the allocator.
  void DoRelease() override {
    source_.reset();
    mapped_ = false;
    offset_ = 0;
    size_ = 0;
    if (capacity_ > max_kept_block_) FreeBlock();
    // Runs again before the buffer is destroyed: its block is counted once.
    if (budget_ && capacity_ > 0 && budgeted_ == 0) {
      if (budget_->TryTake(capacity_)) {
        budgeted_ = capacity_;
      } else {
        FreeBlock();
      }
    }
  }
  void DoAcquire() override { GiveBudget(); }
  size_t IdleBytes() const noexcept override { return capacity_; }
  void TrimIdle() noexcept override {
    FreeBlock();
    GiveBudget();
  }
  bool KeepWithoutIdleBytes() const noexcept override;

 private:
  uint8_t* Memory() const {
    if (!mapped_) return size_ ? data_ : nullptr;
    // The root may have been made smaller since the view was made: never point past it.
    const size_t root_size = source_->GetSize();
    if (offset_ > root_size || size_ > root_size - offset_) {
      throw EVqMem("VqMem mapped memory is out of range: the source buffer has been made smaller");
    }
    uint8_t* root = const_cast<uint8_t*>(static_cast<const IVqMem&>(*source_).GetMemory());
    return root ? root + offset_ : nullptr;
  }
  void FreeBlock() noexcept {
    if (data_) heap_->FreeMem(data_);
    data_ = nullptr;
    capacity_ = 0;
  }
  void GiveBudget() noexcept {
    if (budgeted_ != 0) budget_->Give(budgeted_);
    budgeted_ = 0;
  }

  // A block above this size is given back in part when a resize leaves most of it unused.
  static constexpr size_t kShrinkAbove = 64 * 1024;
  // A fresh buffer uses its kept block down to this fraction of it. Above kShrinkAbove a
  // quarter, so a key frame's first read (64 KiB) takes a block of the whole key frame. Below,
  // a third: enough for any request of the block's band (a band is twice as wide as its floor,
  // a block at most 2.8 times it), and no more, because a kept block keeps its largest request:
  // with any smaller request taking it, every circulating block crept up to the top of its band
  // (five times the smallest frames) over the minutes a load lasted.
  static constexpr size_t FreshShrinkRatio(size_t capacity) { return capacity > kShrinkAbove ? 4 : 3; }

  TVqMemPool* mem_pool_;
  IVqHeap* heap_;            // the pool's (the pool outlives its buffers)
  size_t max_kept_block_;
  TVqMemBudget* budget_;     // a large band's shared limit (nullptr elsewhere); the pool's
  size_t budgeted_ = 0;      // what this idle buffer's block took of budget_
  uint8_t* data_ = nullptr;  // the block of a block-owning buffer
  size_t size_ = 0;          // the data's size (block-owning) or the range's size (view)
  size_t capacity_ = 0;      // the block's size
  size_t offset_ = 0;        // a view's start in its root
  IVqMemPtr source_;         // a view's root (never itself a view)
  bool mapped_ = false;
};

// A pool's buffers are kept in parts, each a pool of its own (made with the first, shut down
// with it), because the most recently returned buffer is the one handed out next, whatever its
// block:
//   - views have no block, so taking one from the buffers' pool would throw away a kept block
//     that the next frame's buffer then has to allocate again, on memory the system must first
//     map;
//   - in pools of 64 buffers or more, buffers asked for with a size of kLargeBlock or more
//     (compressed frames, pictures) are kept apart from the small ones (document values), so a
//     frame finds a frame's block and not a few bytes of a small value;
//   - those large buffers are kept in bands of request size, each four times the one below,
//     so a stream's key frames and the smaller frames between them, which come back in any
//     order, each find a block of their own size instead of freeing the other's and going to
//     the allocator (on memory the system must map again).
class TVqMemPool final : public TVqInterfacePool, public IVqMemPool {
 public:
  enum class TPart { pWhole, pLarge, pViews };

  // A part gets the views' part of its whole (nullptr for the views' part itself); a large
  // band gets the idle-bytes budget it shares with the other bands.
  TVqMemPool(IVqHeapPtr heap, size_t max_capacity, TVqMemRetention retention, TPart part = TPart::pWhole,
             std::shared_ptr<TVqMemPool> views = nullptr, std::shared_ptr<TVqMemBudget> budget = nullptr,
             size_t band = 0)
      : TVqInterfacePool(heap, PartCapacity(max_capacity, retention, part, band),
                         PartRetention(max_capacity, retention, part).max_total),
        retention_(PartRetention(max_capacity, retention, part)),
        part_(part),
        views_(std::move(views)),
        budget_(std::move(budget)) {
    // Large buffers are made on a link's reader and let go where their frames end.
    if (part == TPart::pLarge) DisableThreadCaches();
    if (part != TPart::pWhole) return;
    views_ = std::make_shared<TVqMemPool>(heap, max_capacity, retention, TPart::pViews);
    if (HasLargePart(max_capacity)) {
      auto budget = std::make_shared<TVqMemBudget>(PartRetention(max_capacity, retention, TPart::pLarge).max_total);
      for (size_t band = 0; band < kBands; ++band) {
        bands_[band] = std::make_shared<TVqMemPool>(heap, max_capacity, retention, TPart::pLarge, views_, budget, band);
      }
    }
  }
  ~TVqMemPool() override { ShutdownParts(); }

  void Shutdown() override {
    TVqInterfacePool::Shutdown();
    ShutdownParts();
  }

  size_t ReleaseIdle() noexcept override {
    const size_t own = TVqInterfacePool::ReleaseIdle();
    return own + ReleaseParts(&TVqInterfacePool::ReleaseIdle);
  }
  size_t ReleaseStale() noexcept override {
    const size_t own = TVqInterfacePool::ReleaseStale();
    return own + ReleaseParts(&TVqInterfacePool::ReleaseStale);
  }

  IVqMemPtr GetVqMem() override { return Take(); }
  std::shared_ptr<TVqMem> Take() {
    return GetOrMake<TVqMem>([this] { return new TVqMem(SelfRef(), this); });
  }
  IVqMemPtr GetVqMem(size_t size) override {
    std::shared_ptr<TVqMem> mem = bands_[0] && size >= kLargeBlock ? bands_[BandOf(size)]->Take() : Take();
    mem->SetSizeFresh(size);
    return mem;
  }

  // A view of count bytes at offset in source (one of this pool's buffers), taken straight
  // from the views' part.
  IVqMemPtr MapView(const TVqMem& src, const IVqMemPtr& source, size_t offset, size_t count) {
    src.CheckRange(offset, count);
    std::shared_ptr<TVqMem> view = views_ ? views_->Take() : Take();
    view->MapRoot(src.RootOf(source), src.RootOffset(offset), count);
    return view;
  }

  const TVqMemRetention& Retention() const { return retention_; }
  const std::shared_ptr<TVqMemBudget>& Budget() const { return budget_; }
  bool IsLargePart() const { return part_ == TPart::pLarge; }

 private:
  // A small camera's frames (640x360 at a phone's rate: 5-10 KiB) are large buffers too: among
  // the small values they mostly took a buffer whose block was a few bytes, so nearly every
  // frame went to the allocator, and with one heap arena its lock was the gateway's most
  // contended one (at 500 watching phones, half of all its waits). So are its P-frames of 1-4
  // KiB, every login's own copy of which went to the allocator from a bound of 4 KiB: at 2,000
  // phones its malloc and free of them took 4 % of the gateway's CPU.
  static constexpr size_t kLargeBlock = 1024;
  // The large part's bands: requests from kLargeBlock, each band twice the one below up to 64
  // KiB, then from 64 and from 256 KiB (a key frame's first read asks for 64 KiB, larger ones
  // have the last band). A band is as wide as a fresh buffer's kept block may be larger than
  // its request (FreshShrinkRatio), so a request finds blocks it can use in its own band.
  static constexpr size_t kBands = 8;
  // The smallest request of a large band.
  static constexpr size_t BandFloor(size_t band) {
    return band < kBands - 1 ? kLargeBlock << band : kLargeBlock << (band + 1);
  }
  static size_t BandOf(size_t size) {
    size_t band = 0;
    while (band + 1 < kBands && size >= BandFloor(band + 1)) ++band;
    return band;
  }

  static bool HasLargePart(size_t max_capacity) { return max_capacity >= 64; }
  // A stream's frames hold the one before them back to their key frame, so a login's whole
  // group of pictures goes at once when the next key frame comes: at 800 watching phones a
  // camera's key frame let go thousands of frame buffers and twice as many views together.
  // With the whole pool's count, the large bands and the views kept a few hundred of such a
  // burst each and destroyed the rest, and between bursts four in five frames found no idle
  // buffer and went to the allocator for a buffer and its block. So the large bands are held
  // by their bytes budget: a band keeps as many buffers as that budget has room for at its
  // smallest request, within kBurstCapacity times the pool's count; the views (no block) get
  // that many as well.
  static constexpr size_t kBurstCapacity = 8;
  static size_t PartCapacity(size_t max_capacity, const TVqMemRetention& r, TPart part, size_t band) {
    if (part == TPart::pWhole || !HasLargePart(max_capacity) || max_capacity > SIZE_MAX / kBurstCapacity) {
      return max_capacity;
    }
    const size_t most = max_capacity * kBurstCapacity;
    if (part == TPart::pViews) return most;
    const size_t floor = BandFloor(band);
    return std::clamp(PartRetention(max_capacity, r, TPart::pLarge).max_total / floor, max_capacity, most);
  }
  // The idle-bytes limit splits between the small and the large part: small values get an
  // eighth. Each large band may keep the large part's share, and a budget the bands share
  // holds them to it together: frames of one size then use what the other sizes leave.
  static TVqMemRetention PartRetention(size_t max_capacity, TVqMemRetention r, TPart part) {
    if (part == TPart::pViews) return {0, 0};
    if (!HasLargePart(max_capacity)) return r;
    const size_t small = r.max_total / 8;
    r.max_total = part == TPart::pLarge ? r.max_total - small : small;
    return r;
  }
  // The whole's parts released the same way (each part is itself a pool).
  size_t ReleaseParts(size_t (TVqInterfacePool::*release)() noexcept) noexcept {
    size_t released = 0;
    if (views_ && part_ == TPart::pWhole) released += ((*views_).*release)();
    for (const auto& band : bands_) {
      if (band) released += ((*band).*release)();
    }
    return released;
  }
  void ShutdownParts() {
    if (views_) views_->Shutdown();
    for (const auto& band : bands_) {
      if (band) band->Shutdown();
    }
  }

  const TVqMemRetention retention_;
  const TPart part_;
  // The parts: views_ is shared by the whole and its large bands (a view of a large buffer
  // comes from the large buffer's own pool); nullptr in the views' part, bands_ only in the
  // whole.
  std::shared_ptr<TVqMemPool> views_;
  std::shared_ptr<TVqMemPool> bands_[kBands];
  const std::shared_ptr<TVqMemBudget> budget_;  // a large band's, shared with the other bands
};

TVqMem::TVqMem(IVqInterfacePoolPtr self, TVqMemPool* pool)
    : TVqInterfacedPoolObject(std::move(self)),
      mem_pool_(pool),
      heap_(pool->GetHeap().get()),
      max_kept_block_(pool->Retention().max_block),
      budget_(pool->Budget().get()) {}

// A large buffer is worth keeping only with its block.
bool TVqMem::KeepWithoutIdleBytes() const noexcept { return !mem_pool_->IsLargePart(); }

IVqMemPoolPtr TVqMem::GetPool() const { return IVqMemPoolPtr(Pool(), mem_pool_); }

void TVqMem::SetSize(size_t size) {
  if (size == size_) return;
  if (mapped_) {
    const size_t root_size = source_->GetSize();
    if (offset_ > root_size || size > root_size - offset_) {
      throw EVqMem("VqMem mapped SetSize failed: Value is out of range (" + SizeText(size) + ")");
    }
    size_ = size;
    return;
  }
  if (size > kMaxVqMemSize) throw EVqMemOutOfMemory("VqMem.SetSize failed (Size=" + SizeText(size) + ")");
  if (size == 0) {
    FreeBlock();
    size_ = 0;
    return;
  }
  if (size <= capacity_) {
    // Give a large block back when most of it would lie unused.
    if (capacity_ > kShrinkAbove && size < capacity_ / 2) {
      void* p = data_;
      const size_t block = BlockClass(size);
      heap_->ReallocMem(p, block);
      data_ = static_cast<uint8_t*>(p);
      capacity_ = block;
    }
    size_ = size;
    return;
  }
  // Growing a buffer that already has data leaves room, so a stream written piece by piece
  // copies its bytes a bounded number of times.
  size_t new_capacity = size;
  if (capacity_ > 0) new_capacity = std::max(size, std::min(kMaxVqMemSize, capacity_ + capacity_ / 2));
  new_capacity = BlockClass(new_capacity);
  void* p = data_;
  heap_->ReallocMem(p, new_capacity);
  if (!p) throw EVqMemOutOfMemory("VqMem.SetSize failed (Size=" + SizeText(size) + ")");
  data_ = static_cast<uint8_t*>(p);
  capacity_ = new_capacity;
  size_ = size;
}

void TVqMem::Map(const IVqMemPtr& source, size_t offset, size_t count) {
  TVqMem* src = Of(source.get());
  if (!src) throw EVqMem("VqMem.Map failed: Offset and Count are out of range");
  src->CheckRange(offset, count);
  // Held here: when source is this buffer's own root, dropping the root below must not free it.
  IVqMemPtr root = src->RootOf(source);
  // A buffer that became a view of itself would free the very block it shows.
  if (root.get() == static_cast<IVqMem*>(this)) {
    throw EVqMem("VqMem.Map failed: a buffer cannot be a view of itself");
  }
  MapRoot(root, src->RootOffset(offset), count);
}

void TVqMem::LoadFromFile(const std::string& file_name) {
  TFileStream file(file_name, fmOpenRead);
  const int64_t file_size = file.GetSize();
  if (file_size < 0 || static_cast<uint64_t>(file_size) > kMaxVqMemSize) {
    throw EVqMemOutOfMemory("VqMem.SetSize failed (Size=" + std::to_string(file_size) + ")");
  }
  SetSize(static_cast<size_t>(file_size));
  if (size_ > 0) file.ReadBuffer(GetMemory(), size_);
}

void TVqMem::SaveToFile(const std::string& file_name) const {
  const uint8_t* data = GetMemory();
  TFileStream file(file_name, fmCreate);
  if (size_ > 0) file.WriteBuffer(data, size_);
}

}  // namespace

IVqMemPoolPtr CreateVqMemPool(IVqHeapPtr heap, size_t max_capacity, TVqMemRetention retention) {
  return MakeInterfacePool<TVqMemPool>(std::move(heap), max_capacity, retention);
}

TVqMemRetention DefaultVqMemPoolRetention() noexcept {
  constexpr size_t kLeast = size_t{64} << 20, kMost = size_t{1} << 30;
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  const size_t machine = pages > 0 && page_size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page_size) : 0;
  TVqMemRetention retention;
  retention.max_total = std::clamp(machine / 16, kLeast, kMost);
  return retention;
}

IVqMemPoolPtr GetDefaultVqMemPool() {
  // Never destroyed: buffers held by other static objects may come back to it at exit, and the
  // system frees everything then anyway.
  static const IVqMemPoolPtr* const pool =
      new IVqMemPoolPtr(CreateVqMemPool(GetDefaultHeap(), kDefaultVqMemPoolCount, DefaultVqMemPoolRetention()));
  return *pool;
}

IVqMemPtr CreateVqMemFromPool(const IVqMemPoolPtr& pool) {
  return pool ? pool->GetVqMem() : CreateVqMem();
}

IVqMemPtr CreateVqMem() { return GetDefaultVqMemPool()->GetVqMem(); }

IVqMemPtr CreateVqMem(size_t size) { return GetDefaultVqMemPool()->GetVqMem(size); }

IVqMemPtr CreateVqMemMap(const IVqMemPtr& source, size_t offset, size_t count) {
  if (!source) throw EVqMem("VqMem.Map failed: Offset and Count are out of range");
  // Our own buffers: straight from the source's pool, without a counted reference to it.
  if (TVqMem* src = TVqMem::Of(source.get())) return src->OwnPool().MapView(*src, source, offset, count);
  IVqMemPtr view = CreateVqMemFromPool(source->GetPool());
  view->Map(source, offset, count);
  return view;
}

IVqMemPtr CreateVqMemFrom(const void* data, size_t size) {
  IVqMemPtr mem = CreateVqMem(size);
  if (size > 0) std::memcpy(mem->GetMemory(), data, size);
  return mem;
}

void DLL_IVqMemAllocator(void* handle, const void* data, int32_t size) {
  if (!handle) return;
  auto* mem = static_cast<IVqMem*>(handle);
  const size_t n = size > 0 && data ? static_cast<size_t>(size) : 0;
  mem->SetSize(n);
  if (n > 0) std::memcpy(mem->GetMemory(), data, n);
}

}  // namespace vq
