// The metadata kinds that an export in the system's own frame records knows by ID: the
// detectors every camera has, and the kinds an export switches on besides a camera's own.
#pragma once

namespace vq::export_metadata {

inline constexpr const char* kTracking = "{9382B5E9-7672-4720-A4C9-27ECE8992E27}";
inline constexpr const char* kMonitoring = "{26797F20-DF5A-4966-BFF4-7F4EC18490E2}";
inline constexpr const char* kRecording = "{D920ADD3-361D-4F4B-85DE-2E18F98A04C0}";
inline constexpr const char* kOsd = "{F0D7B480-DD3C-4A2E-9A8C-6407FCB8CBA5}";
inline constexpr const char* kLicensePlates = "{79B982C8-E0F0-4C54-BACE-5FA2E099D75D}";
inline constexpr const char* kExtraMetadata = "{8817FD21-27C8-4F0A-A643-01C55BD9060F}";

}  // namespace vq::export_metadata
