// The toolbox every subsystem uses: GUID texts and arrays, text and number helpers, random
// bytes, checksums, files and a few platform probes. Stateless and thread-safe unless noted.
// The compressed-call helpers are in data/compressed_reply.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/exception.h"
#include "core/guid.h"
#include "core/guid_array.h"
#include "core/stream.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqSysUtils, Exception);
VQ_DECLARE_EXCEPTION(EFileStreamError, EStreamError);

// ---- GUIDs -----------------------------------------------------------------------------------

// A new random GUID from the system's cryptographic source.
TGUID CreateNewGUID();
inline bool IsNullGUID(const TGUID& g) noexcept { return g.IsNull(); }
inline bool IsGUIDEmpty(const TGUID& g) noexcept { return g.IsNull(); }
// True only for the 38-character braced form ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}").
bool TryStrToGUID(std::string_view text, TGUID& guid);
bool TryStrToGUID(std::u16string_view text, TGUID& guid);
// The braced text (8-bit and program text are the same here: it is ASCII).
std::string GUIDToAnsiString(const TGUID& g);
std::string GUIDToText(const TGUID& g);

bool IsGUIDInGUIDArray(const TGUIDArray& array, const TGUID& g) noexcept;
// Every GUID of a occurs in b (true for an empty a).
bool IsGUIDArrayInGUIDArray(const TGUIDArray& a, const TGUIDArray& b) noexcept;
// Same length and every GUID of a occurs in b ([X, X] equals [X, Y]: a multiset is not
// compared; callers rely on this looser test).
bool IsEqualGUIDArrays(const TGUIDArray& a, const TGUIDArray& b) noexcept;
int GetGUIDIndexInGUIDArray(const TGUIDArray& array, const TGUID& g) noexcept;
// Appends; returns the new index.
int AddGUIDToGUIDArray(TGUIDArray& array, const TGUID& g);
// Appends only when absent.
void AddGUIDToGUIDArrayDistinct(TGUIDArray& array, const TGUID& g);
// Appends each GUID of source that target (as it grows) does not hold.
void AddGUIDArrayToGUIDArrayDistinct(TGUIDArray& target, const TGUIDArray& source);
// Removes the element at index; outside 0..length-1 raises EVqSysUtils
// "RemoveGUIDFromGUIDArray: Index out of bound (%d)".
void RemoveGUIDFromGUIDArray(TGUIDArray& array, int index);
// Removes the first equal GUID; returns its former index or -1.
int RemoveGUIDFromGUIDArray(TGUIDArray& array, const TGUID& g);

// ---- Texts and numbers -----------------------------------------------------------------------

// The parts between delimiters, empty parts included ("a,,b" -> a, "", b; "a," -> a, "");
// an empty text gives no parts.
std::vector<std::string> SplitString(std::string_view text, char delimiter);
// Returns the text before the first "/" and leaves the rest in path; without "/" returns all
// of path and empties it.
std::string GetFirstPartOfID(std::string& path);
int AddStringToStringArray(std::vector<std::string>& array, std::string text);
std::string IntToAnsiStr(int64_t value);
// A 32-bit decimal (or "$"/"0x" hexadecimal) integer with an optional sign; anything else or a
// value outside 32 bits raises EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view text);
int32_t StrToIntDef(std::string_view text, int32_t default_value) noexcept;
bool TryStrToInt(std::string_view text, int32_t& value) noexcept;
// Dotted decimal text of an IPv4 address in network byte order.
std::string IPToString(uint32_t address_network_order);
template <typename T>
constexpr bool InRange(T value, T min, T max) noexcept {
  return min <= value && value <= max;
}
// 1 + the number of CR LF pairs, less 1 when the text ends with CR LF ("" counts 1).
int GetTextLineCount(std::string_view text) noexcept;

// ---- Random bytes, checksums -----------------------------------------------------------------

// length bytes from the system's cryptographic source (getrandom). Raises EVqSysUtils when
// the source fails.
TBytes GenerateRandomBytes(size_t length);
void GenerateRandomBytes(void* buffer, size_t length);
// Adler-32 with the initial value 1, as zlib computes it.
uint32_t CalculateCheckSum(const void* data, size_t length) noexcept;

// ---- Files -----------------------------------------------------------------------------------

// Size in bytes; -1 when the file cannot be examined or is a directory.
int64_t GetFileSize(const std::string& file_name) noexcept;
// Creates or replaces the file and writes count bytes in one write that reaches the disk
// before return (O_DSYNC). Raises EFCreateError "Creating file %s failed. Error code: %d",
// EFileStreamError "Writing file %s failed. Error code: %d" or, for a short write,
// "Writing file %s failed. Actual written bytes count is less then the requested one: %d < %d".
void SaveToFileWriteThrough(const std::string& file_name, const void* buffer, size_t count);

// ---- Platform probes -------------------------------------------------------------------------

int64_t GetPerformanceCounter() noexcept;    // CLOCK_MONOTONIC in nanoseconds
int64_t GetPerformanceFrequency() noexcept;  // 1,000,000,000
// The computer's host name; empty when the system cannot say.
std::string GetLocalHostName();
// True once SetApplicationTerminated(true) was called (nothing in the service does).
bool ApplicationTerminated() noexcept;
void SetApplicationTerminated(bool terminated) noexcept;

}  // namespace vq
