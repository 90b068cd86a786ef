// IVqData: the system's structured-data document. An ordered list of items, each an 8-bit
// name (possibly empty) and a typed value; every request, reply, notification, stream packet,
// setting and dump is one. Documents come from pools (vq_data_pool.h) and are held through
// IVqDataPtr; the last reference returns a document to its pool.
//
// Threading: item access is not locked. One thread uses a document at a time, or its users
// share a lock of their own. Reads never change a document (a missing nested document read by
// name is a new detached one), so a document that nobody writes may be read from several
// threads; the packed form is guarded internally so concurrent first reads parse it once.
//
// Text: names are 8-bit byte strings (ASCII in practice) and are used as given. The String
// accessors take and give UTF-8 and store the system's 8-bit code page; the Text accessors
// take and give UTF-8 and store UTF-16. The ...Raw / ...W forms give the stored forms.
//
// Errors: EVqDataException with the system's texts. A bad index raises "<caller>: List index
// out of bounds (%d)"; an item of another type than asked gives the empty value and a
// debug-log line (or raises when the ExceptOnTypeDifference option is on).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/debug_log_location.h"
#include "core/exception.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "data/vq_data_value.h"
#include "data/vq_data_var_array.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqDataException, Exception);

class IVqDataPool;
using IVqDataPoolPtr = std::shared_ptr<IVqDataPool>;

class TStream;

// Milliseconds since 1601-01-01 UTC (as core/clock.h), and the platform date-time (days
// since 1899-12-30, as core/utc_time.h).
using TUTCTime = int64_t;
using TDateTime = double;

// The routine that called into the document, for error and type-mismatch texts.
using VqCaller = SourceLocation;

// An enumeration's ordered enumerator names; enumerations travel as their names.
using TVqEnumInfo = std::span<const std::string_view>;

// Maximum number of items of one document.
inline constexpr int kVqDataMaxCount = 131072;
// Maximum nesting of documents in the byte form (deeper input is refused as malformed).
inline constexpr int kVqDataMaxDepth = 64;

// The ExceptOnTypeDifference debug option (section "VqData"); off by default.
void SetVqDataExceptOnTypeDifference(bool on) noexcept;
bool GetVqDataExceptOnTypeDifference() noexcept;

class IVqData {
 public:
  virtual ~IVqData() = default;

  // ---- Identity, size and items -----------------------------------------------------
  // The document's own reference.
  virtual IVqDataPtr GetSelf() = 0;
  // The pool the document came from (nullptr for a document made outside a pool).
  virtual IVqDataPoolPtr GetPool() const = 0;
  // Bytes of the stream form (a packed document: its block, without parsing).
  virtual int64_t GetStreamSize() const = 0;
  // Number of items (parses a packed document first).
  virtual int GetCount() const = 0;
  virtual std::string GetName(int index, VqCaller caller = VqCaller::current()) const = 0;
  virtual std::vector<std::string> GetNames() const = 0;
  // The value of the named item, nullptr when absent. Valid until the document changes.
  virtual const TVqDataValue* FindValue(std::string_view name) const = 0;
  // The value of item `index` (index checked). Valid until the document changes.
  virtual const TVqDataValue& GetValue(int index, VqCaller caller = VqCaller::current()) const = 0;
  TVqDataType GetDataType(int index, VqCaller caller = VqCaller::current()) const;
  // Raises "TVqData.GetDataTypeByName: No value (%s)" when absent.
  TVqDataType GetDataTypeByName(std::string_view name) const;
  int64_t GetRawDataSize(int index, VqCaller caller = VqCaller::current()) const;
  int64_t GetRawDataSizeByName(std::string_view name) const;
  TVqDataType GetArrayDataType(int index, VqCaller caller = VqCaller::current()) const;
  TVqDataType GetArrayDataTypeByName(std::string_view name) const;

  // Name lookup: one item: ASCII case ignored; more: exact first, then case ignored; -1.
  virtual int IndexOf(std::string_view name) const = 0;
  int IndexOf(const TGUID& name) const;
  // IndexOf for each of names into out (as many as both hold), found in one pass over the
  // items: a reader of a record with many names of which most may be absent looks each up
  // in a scan of its own otherwise, two for an absent one.
  virtual void IndexOfEach(std::span<const std::string_view> names, std::span<int> out) const = 0;
  bool Exists(std::string_view name) const { return IndexOf(name) >= 0; }
  bool Exists(const TGUID& name) const { return IndexOf(name) >= 0; }

  // ---- Item primitives (used by the typed accessors; callers rarely need them) --------
  // Item `index` (checked), its value cleared, for a new value; keeps the name.
  virtual TVqDataValue& SetSlot(int index, VqCaller caller) = 0;
  // The item named `name` (value cleared) or a new item of that name appended.
  virtual TVqDataValue& WriteSlot(std::string_view name) = 0;
  // A new item appended (raises the count error at the limit).
  virtual TVqDataValue& AddSlot(std::string_view name = {}) = 0;
  // `count` new unnamed items appended in one step; returns the index of the first.
  virtual int AddSlots(int count) = 0;
  virtual TVqDataValue& SlotAt(int index) = 0;  // unchecked, for AddSlots fill-in

  // ---- Typed reads by index ---------------------------------------------------------
  bool ReadBoolean(int index, VqCaller caller = VqCaller::current()) const;
  int8_t ReadInt8(int index, VqCaller caller = VqCaller::current()) const;
  int16_t ReadInt16(int index, VqCaller caller = VqCaller::current()) const;
  int32_t ReadInteger(int index, VqCaller caller = VqCaller::current()) const;
  int64_t ReadInt64(int index, VqCaller caller = VqCaller::current()) const;
  double ReadDouble(int index, VqCaller caller = VqCaller::current()) const;
  TDateTime ReadDateTime(int index, VqCaller caller = VqCaller::current()) const;
  TUTCTime ReadUTCTime(int index, VqCaller caller = VqCaller::current()) const;
  std::vector<int8_t> ReadInt8Array(int index, VqCaller caller = VqCaller::current()) const;
  std::vector<int16_t> ReadInt16Array(int index, VqCaller caller = VqCaller::current()) const;
  // UTF-8; a Text item is accepted and converted.
  std::string ReadString(int index, VqCaller caller = VqCaller::current()) const;
  // UTF-8; a String item is accepted and converted.
  std::string ReadText(int index, VqCaller caller = VqCaller::current()) const;
  // Stored forms: code-page bytes / UTF-16 (with the same cross-type acceptance).
  std::string ReadStringRaw(int index, VqCaller caller = VqCaller::current()) const;
  std::u16string ReadTextW(int index, VqCaller caller = VqCaller::current()) const;
  TGUID ReadGUID(int index, VqCaller caller = VqCaller::current()) const;
  int ReadEnum(int index, TVqEnumInfo info, VqCaller caller = VqCaller::current()) const;
  int ReadEnumDef(int index, TVqEnumInfo info, int def, VqCaller caller = VqCaller::current()) const;
  TVqVarArray ReadVarArray(int index, VqCaller caller = VqCaller::current()) const;
  // The held document; another type gives a new empty document (not stored).
  IVqDataPtr ReadVqData(int index, VqCaller caller = VqCaller::current()) const;
  // The held buffer; another type gives a new empty buffer (not stored).
  IVqMemPtr ReadVqMem(int index, VqCaller caller = VqCaller::current()) const;
  std::vector<uint8_t> ReadRawData(int index, VqCaller caller = VqCaller::current()) const;
  // Copies min(count, size) bytes and returns that count.
  size_t ReadRawData(int index, void* buffer, size_t count, VqCaller caller = VqCaller::current()) const;

  // ---- Every item as one type (a value list) -------------------------------------------
  std::vector<bool> ReadBooleans() const;
  std::vector<int32_t> ReadIntegers() const;
  std::vector<int64_t> ReadInt64s() const;
  std::vector<double> ReadDoubles() const;
  std::vector<std::string> ReadStrings() const;
  std::vector<std::string> ReadTexts() const;
  std::vector<TGUID> ReadGUIDs() const;
  std::vector<IVqDataPtr> ReadVqDatas() const;

  // ---- Typed reads by name: absent gives the default; present reads by index ---------
  bool ReadBoolean(std::string_view name, bool def = false, VqCaller caller = VqCaller::current()) const;
  int8_t ReadInt8(std::string_view name, int8_t def = 0, VqCaller caller = VqCaller::current()) const;
  int16_t ReadInt16(std::string_view name, int16_t def = 0, VqCaller caller = VqCaller::current()) const;
  int32_t ReadInteger(std::string_view name, int32_t def = 0, VqCaller caller = VqCaller::current()) const;
  int64_t ReadInt64(std::string_view name, int64_t def = 0, VqCaller caller = VqCaller::current()) const;
  double ReadDouble(std::string_view name, double def = 0, VqCaller caller = VqCaller::current()) const;
  TDateTime ReadDateTime(std::string_view name, TDateTime def = 0,
                               VqCaller caller = VqCaller::current()) const;
  TUTCTime ReadUTCTime(std::string_view name, TUTCTime def = 0,
                             VqCaller caller = VqCaller::current()) const;
  // Absent: the current UTC time.
  TUTCTime ReadUTCTimeOrNow(std::string_view name, VqCaller caller = VqCaller::current()) const;
  std::vector<int8_t> ReadInt8Array(std::string_view name, VqCaller caller = VqCaller::current()) const;
  std::vector<int16_t> ReadInt16Array(std::string_view name, VqCaller caller = VqCaller::current()) const;
  std::string ReadString(std::string_view name, std::string_view def = {},
                         VqCaller caller = VqCaller::current()) const;
  std::string ReadText(std::string_view name, std::string_view def = {},
                       VqCaller caller = VqCaller::current()) const;
  std::string ReadStringRaw(std::string_view name, std::string_view def = {},
                            VqCaller caller = VqCaller::current()) const;
  std::u16string ReadTextW(std::string_view name, std::u16string_view def = {},
                           VqCaller caller = VqCaller::current()) const;
  TGUID ReadGUID(std::string_view name, const TGUID& def = TGUID{},
                 VqCaller caller = VqCaller::current()) const;
  // Absent: -1; present but not an enumerator name: -1.
  int ReadEnum(std::string_view name, TVqEnumInfo info, VqCaller caller = VqCaller::current()) const;
  // Absent: def; present but unknown: -1.
  int ReadEnum(std::string_view name, TVqEnumInfo info, int def, VqCaller caller = VqCaller::current()) const;
  // def when absent or unknown.
  int ReadEnumDef(std::string_view name, TVqEnumInfo info, int def,
                  VqCaller caller = VqCaller::current()) const;
  TVqVarArray ReadVarArray(std::string_view name, VqCaller caller = VqCaller::current()) const;
  // Absent or of another type: a new empty document that is NOT added (reads never change a
  // document). Use ReadOrAddVqData to fill a nested document in place.
  IVqDataPtr ReadVqData(std::string_view name, VqCaller caller = VqCaller::current()) const;
  IVqDataPtr ReadVqData(const TGUID& name, VqCaller caller = VqCaller::current()) const;
  // Absent or of another type: a new empty buffer that is not added.
  IVqMemPtr ReadVqMem(std::string_view name, VqCaller caller = VqCaller::current()) const;
  std::vector<uint8_t> ReadRawData(std::string_view name, VqCaller caller = VqCaller::current()) const;
  size_t ReadRawData(std::string_view name, void* buffer, size_t count,
                     VqCaller caller = VqCaller::current()) const;
  // The named nested document; when absent, a new empty one is written under the name.
  IVqDataPtr ReadOrAddVqData(std::string_view name);

  // ---- Set by index: the item keeps its name and takes the type and value --------------
  void SetBoolean(int index, bool v, VqCaller caller = VqCaller::current());
  void SetInt8(int index, int8_t v, VqCaller caller = VqCaller::current());
  void SetInt16(int index, int16_t v, VqCaller caller = VqCaller::current());
  void SetInteger(int index, int32_t v, VqCaller caller = VqCaller::current());
  void SetInt64(int index, int64_t v, VqCaller caller = VqCaller::current());
  void SetDouble(int index, double v, VqCaller caller = VqCaller::current());
  void SetDateTime(int index, TDateTime v, VqCaller caller = VqCaller::current());
  void SetUTCTime(int index, TUTCTime v, VqCaller caller = VqCaller::current());
  void SetInt8Array(int index, std::span<const int8_t> v, VqCaller caller = VqCaller::current());
  void SetInt16Array(int index, std::span<const int16_t> v, VqCaller caller = VqCaller::current());
  void SetString(int index, std::string_view utf8, VqCaller caller = VqCaller::current());
  void SetText(int index, std::string_view utf8, VqCaller caller = VqCaller::current());
  void SetGUID(int index, const TGUID& v, VqCaller caller = VqCaller::current());
  void SetEnum(int index, TVqEnumInfo info, int v, VqCaller caller = VqCaller::current());
  void SetVarArray(int index, const TVqVarArray& v, VqCaller caller = VqCaller::current());
  // nullptr stores a new empty document from this document's pool.
  void SetVqData(int index, IVqDataPtr v, VqCaller caller = VqCaller::current());
  // nullptr stores a new empty buffer.
  void SetVqMem(int index, IVqMemPtr v, VqCaller caller = VqCaller::current());

  // ---- Write by name: replaces the named item's value (it keeps place and name) or
  // appends a new item -----------------------------------------------------------------
  void WriteBoolean(std::string_view name, bool v);
  void WriteInt8(std::string_view name, int8_t v);
  void WriteInt16(std::string_view name, int16_t v);
  void WriteInteger(std::string_view name, int32_t v);
  void WriteInt64(std::string_view name, int64_t v);
  void WriteDouble(std::string_view name, double v);
  void WriteDateTime(std::string_view name, TDateTime v);
  void WriteUTCTime(std::string_view name, TUTCTime v);
  void WriteInt8Array(std::string_view name, std::span<const int8_t> v);
  void WriteInt16Array(std::string_view name, std::span<const int16_t> v);
  void WriteString(std::string_view name, std::string_view utf8);
  void WriteText(std::string_view name, std::string_view utf8);
  void WriteStringRaw(std::string_view name, std::string_view codepage_bytes);
  void WriteTextW(std::string_view name, std::u16string_view v);
  void WriteGUID(std::string_view name, const TGUID& v);
  // The enumerator's name; an ordinal outside the enumeration writes the empty string.
  void WriteEnum(std::string_view name, TVqEnumInfo info, int v);
  void WriteVarArray(std::string_view name, const TVqVarArray& v);
  // A copy of the bytes in a new buffer.
  void WriteRawData(std::string_view name, const void* buffer, size_t count);
  void WriteRawData(std::string_view name, std::span<const uint8_t> bytes) {
    WriteRawData(name, bytes.data(), bytes.size());
  }
  // The document itself is held (no copy); nullptr removes the item.
  void WriteVqData(std::string_view name, IVqDataPtr v);
  void WriteVqData(const TGUID& name, IVqDataPtr v);
  // A new empty document from this document's pool, stored under the name and returned.
  IVqDataPtr WriteVqData(std::string_view name);
  IVqDataPtr WriteVqData(const TGUID& name);
  // The buffer itself is held; nullptr removes the item.
  void WriteVqMem(std::string_view name, IVqMemPtr v);
  IVqMemPtr WriteVqMem(std::string_view name);

  // ---- Append unnamed items (the document as a value list); each returns the index -----
  int AddBoolean(bool v);
  int AddInt8(int8_t v);
  int AddInt16(int16_t v);
  int AddInteger(int32_t v);
  int AddInt64(int64_t v);
  int AddDouble(double v);
  int AddDateTime(TDateTime v);
  int AddUTCTime(TUTCTime v);
  int AddInt8Array(std::span<const int8_t> v);
  int AddInt16Array(std::span<const int16_t> v);
  int AddString(std::string_view utf8);
  int AddText(std::string_view utf8);
  int AddStringRaw(std::string_view codepage_bytes);
  int AddTextW(std::u16string_view v);
  int AddGUID(const TGUID& v);
  int AddEnum(TVqEnumInfo info, int v);
  int AddVarArray(const TVqVarArray& v);
  int AddRawData(const void* buffer, size_t count);
  // Appends the document itself (nullptr: a new empty one) and returns it.
  IVqDataPtr AddVqData(IVqDataPtr v);
  IVqDataPtr AddVqData();
  int AddVqMem(IVqMemPtr v);
  // Plural forms add all items in one step (an empty list adds nothing).
  void AddBooleans(const std::vector<bool>& v);
  void AddIntegers(std::span<const int32_t> v);
  void AddInt64s(std::span<const int64_t> v);
  void AddDoubles(std::span<const double> v);
  void AddUTCTimes(std::span<const TUTCTime> v);
  void AddStrings(std::span<const std::string> utf8);
  void AddTexts(std::span<const std::string> utf8);
  void AddGUIDs(std::span<const TGUID> v);
  void AddVqDatas(std::span<const IVqDataPtr> v);

  // ---- Value search: first item of that type with an equal value, or -1 ---------------
  int IndexOfGUID(const TGUID& v) const;
  int IndexOfInt8(int8_t v) const;
  int IndexOfInt16(int16_t v) const;
  int IndexOfInteger(int32_t v) const;
  int IndexOfInt64(int64_t v) const;
  // String items equal in the code page, or Text items equal in UTF-16.
  int IndexOfString(std::string_view utf8) const;
  int IndexOfText(std::string_view utf8) const;
  bool GUIDExists(const TGUID& v) const { return IndexOfGUID(v) >= 0; }
  bool Int8Exists(int8_t v) const { return IndexOfInt8(v) >= 0; }
  bool Int16Exists(int16_t v) const { return IndexOfInt16(v) >= 0; }
  bool IntegerExists(int32_t v) const { return IndexOfInteger(v) >= 0; }
  bool Int64Exists(int64_t v) const { return IndexOfInt64(v) >= 0; }
  bool StringExists(std::string_view v) const { return IndexOfString(v) >= 0; }
  bool TextExists(std::string_view v) const { return IndexOfText(v) >= 0; }
  // True when any Text item exists here or below (each is logged).
  bool ContainsTextItems() const;
  // True when the counts match and every GUID of the list is present.
  bool CompareGUIDList(std::span<const TGUID> guids) const;

  // ---- Structure -----------------------------------------------------------------------
  // Raises "TVqData.Rename: An entry named %s already exists" onto another item's name.
  virtual void Rename(int index, std::string_view new_name, VqCaller caller = VqCaller::current()) = 0;
  // False when equal or absent; replaces (deletes) another item of the new name.
  virtual bool Rename(std::string_view old_name, std::string_view new_name) = 0;
  // Named items merge (replace), unnamed items append; nested documents are deep-copied.
  virtual void AppendDataFrom(const IVqDataPtr& data) = 0;
  // Deep copy of nested documents; nullptr leaves this document empty.
  virtual void Assign(const IVqDataPtr& data) = 0;
  virtual IVqDataPtr Clone() const = 0;
  // Turns the document into its byte form (parsed again on first use).
  virtual void Pack() = 0;
  virtual bool IsPacked() const = 0;
  virtual void Clear() = 0;
  // Ordinal byte order of the names (unnamed first); not stable.
  virtual void Sort() = 0;
  // A new document with copies of the named items (shared nested documents).
  IVqDataPtr ExtractData(std::string_view name) const;
  IVqDataPtr ExtractData(std::span<const std::string> names) const;
  // Deletes the item the lookup finds; its index or -1.
  int Remove(std::string_view name);
  int Remove(const TGUID& name);
  virtual void Delete(int index, VqCaller caller = VqCaller::current()) = 0;

  // ---- Byte form (vq_data_format.cpp) ----------------------------------------------------
  // Replaces the content with the document at the start of `bytes`; returns the bytes it
  // took (end byte included); later bytes are not read. Raises EVqDataException on
  // malformed input and leaves the document empty.
  virtual size_t LoadFromBuffer(const void* data, size_t size, bool leave_packed = false,
                                const TVqDataLoadFromStreamPackedFilter& filter = {},
                                int filter_level = 0) = 0;
  // Reads one document from the stream's position and leaves the stream just after it.
  void LoadFromStream(TStream& stream, bool leave_packed = false,
                      const TVqDataLoadFromStreamPackedFilter& filter = {}, int filter_level = 0);
  void SaveToStream(TStream& stream) const;
  size_t LoadFromBytes(std::span<const uint8_t> bytes) { return LoadFromBuffer(bytes.data(), bytes.size()); }
  size_t LoadFromString(std::string_view s) { return LoadFromBuffer(s.data(), s.size()); }
  // From the buffer's bytes. With share_large_raw, raw-data items of 4 KiB or more, and those
  // of 512 bytes or more that are half of `mem` or more, become views of `mem` instead of
  // copies (no copy of video payloads); the caller must then not
  // reuse or change `mem` while the document or its buffers live.
  void LoadFromVqMem(const IVqMemPtr& mem, bool share_large_raw = false);
  // Writes exactly GetStreamSize() bytes at `out` (the caller sized it); returns the count.
  virtual size_t SaveToBuffer(uint8_t* out) const = 0;
  // Appends the stream form to `out`.
  void AppendTo(std::vector<uint8_t>& out) const;
  void AppendTo(std::string& out) const;
  std::vector<uint8_t> SaveToBytes() const;
  std::string SaveToString() const;
  IVqMemPtr SaveToVqMem() const;
  // File form: stream form + Adler-32. Load: "TVqData.LoadFromFile: Invalid stream format"
  // when shorter than 4 bytes, "TVqData.LoadFromFile: CRC error" (document unchanged).
  void LoadFromFile(const std::string& file_name);
  void SaveToFile(const std::string& file_name, bool write_through = false) const;
  // Saves the file form to `file_name`, or to a new "VqD*.vqd" file in the temporary folder
  // when empty; returns the name.
  std::string Dump(const std::string& file_name = {}) const;

 protected:
  IVqData() = default;
  IVqData(const IVqData&) = delete;
  IVqData& operator=(const IVqData&) = delete;
};

// ---- Comparison --------------------------------------------------------------------------
// True when the document writes exactly `bytes` (SaveToBytes), found without writing it: one walk
// of the document against the bytes, stopped at the first difference. For documents read from a
// byte form (every document a peer sends) equal bytes mean the same items in the same order at
// every depth: the same names, types and stored values. A packed document is parsed first.
bool VqDataWritesBytes(const IVqData& doc, std::span<const uint8_t> bytes);

// ---- Stream form with large raw values left in place ------------------------------------------
// A raw value that SaveToBytesLeavingOut did not copy: its `size` bytes at `data` (the
// document's own) belong at offset `at` of the bytes it wrote, in front of the byte there.
struct TVqDataLeftOut {
  size_t at = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};
// Appends doc's stream form to `out` as AppendTo does, except every raw value of min_size bytes
// or more (a video frame), which goes to `left_out` in order instead: a sender that gathers
// out's bytes and those values writes the same stream form without copying them. The values
// stay the document's: valid while it lives unchanged. A packed document's block is copied.
void SaveToBytesLeavingOut(const IVqData& doc, size_t min_size, TBytes& out, std::vector<TVqDataLeftOut>& left_out);

// ---- GUID names ---------------------------------------------------------------------------
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::string GUIDToName(const TGUID& guid);
// Raises EConvertError on malformed text.
TGUID NameToGUID(std::string_view name);
bool TryNameToGUID(std::string_view name, TGUID& guid);

// ---- Size scan --------------------------------------------------------------------------
// The byte count of the document at the start of `bytes` (end byte included), checking only
// its structure. Raises "TVqData.TestLoadFromStreamAndGetSize: Invalid stream format".
size_t TestLoadFromStreamAndGetSize(const void* data, size_t size);

// ---- Creation (the pools are in vq_data_pool.h) --------------------------------------------
// A new empty document from the process-wide default pool.
IVqDataPtr CreateVqData();
IVqDataPtr CreateVqDataFromPool(const IVqDataPoolPtr& pool);
IVqDataPtr CreateVqDataFromBytes(std::span<const uint8_t> bytes);
IVqDataPtr CreateVqDataFromBuffer(const void* data, size_t size, const IVqDataPoolPtr& pool = nullptr,
                                  bool leave_packed = false,
                                  const TVqDataLoadFromStreamPackedFilter& filter = {});
// The document in mem from offset on. Its large raw values (4 KiB or more) and large packed
// documents become views of mem rather than copies, so they keep mem alive.
IVqDataPtr CreateVqDataFromVqMem(const IVqMemPtr& mem, size_t offset, const IVqDataPoolPtr& pool = nullptr,
                                 bool leave_packed = false, const TVqDataLoadFromStreamPackedFilter& filter = {});
IVqDataPtr CreateVqDataFromFile(const std::string& file_name);
IVqDataPtr CreateVqDataFromStream(TStream& stream, const IVqDataPoolPtr& pool = nullptr,
                                  bool leave_packed = false,
                                  const TVqDataLoadFromStreamPackedFilter& filter = {});

}  // namespace vq
