// One registered device of the site as its servers report it (identity, class, MAC address,
// serving server, addresses, connection state, sub-devices), and the MAC address helpers.
// The device loads from and saves to the document shape the server sends; the device manager
// keeps one object per device and reloads it in place, so references held elsewhere stay
// valid. Every group of values has its own lock: a device may be read from any thread while
// it is reloaded, and a reader sees each group before or after a reload, never half of one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/guid.h"
#include "core/network_address.h"
#include "data/vq_data_fwd.h"

namespace vq {

using TMACAddress = std::array<uint8_t, 6>;

// "00-1A-2B-3C-4D-5E": six upper-case byte values in order.
std::string MACAddressToString(const TMACAddress& mac);
// Byte 0 in bits 40-47 ... byte 5 in bits 0-7.
int64_t MACAddressToInt64(const TMACAddress& mac);
// The inverse; bits 48-63 are ignored.
TMACAddress Int64ToMACAddress(int64_t value);
bool CompareMACAddresses(const TMACAddress& a, const TMACAddress& b);
bool IsNullMACAddress(const TMACAddress& mac);

enum TVqDeviceStatus : uint8_t { dsOffline, dsInitializing, dsOnline };
enum TVqDeviceConnectError : uint8_t {
  dceNoError,
  dceCannotAcquireNetworkAddress,
  dceInvalidNetworkAddress,
  dceConnectFailed,
  dceAlreadyRegisteredToAnotherServer,
  dceInvalidPassword,
  dceInvalidMAC,
  dceLoginRejectedByDevice,
  dceLoginFailed,
  dceInitializationFailed,
  dceInitializationTimeout,
  dceDuplicateMACAddress,
  dceIncompatibleDevice
};
enum TVqDeviceTCPStatus : uint8_t { dtsDisconnected, dtsConnecting, dtsConnected, dtsDisconnecting };

struct TVqExternalAddress {
  bool Enabled = false;
  bool UseStaticIP = false;
  std::string IP;
  int32_t TCPPort = 0;
};

struct TVqServerInfo {
  TGUID ServerID{};
  std::string ServerName;
  std::string ServerIP;
  int32_t ServerTCP = 0;
};

struct TVqSubDeviceDescriptor {
  TGUID SubDeviceID{};
  bool Enabled = false;
};
using TVqSubDeviceDescriptorArray = std::vector<TVqSubDeviceDescriptor>;

class TVqDevice;
using IVqDevicePtr = std::shared_ptr<TVqDevice>;
using TVqDeviceArray = std::vector<IVqDevicePtr>;

class TVqDevice final {
 public:
  TVqDevice() = default;

  // The device group (a missing item resets its value) and the sub-devices of
  // "DeviceSubDevices"; the status is not touched.
  void LoadFromVqData(const IVqDataPtr& data);
  // The status group alone, from a status document.
  void SetStatus(const IVqDataPtr& data);
  // The device group's items, then the status group's (sub-devices are not saved).
  IVqDataPtr SaveToVqData() const;

  TGUID GetDeviceID() const;
  std::string GetDisplayName() const;
  std::string GetDescription() const;
  std::string GetDeviceClass() const;
  TMACAddress GetMACAddress() const;
  bool GetEnabled() const;
  bool GetLocked() const;
  int64_t GetRegisterTime() const;
  TGUID GetServerID() const;
  TGUID GetCurrentServerID() const;
  TVqExternalAddress GetExternalAddress() const;
  // The external address when it is enabled and not static, else the valid internal one, else
  // an empty address with port 0.
  TVqNetworkAddress GetNetworkAddress() const;
  TVqServerInfo GetServerInfo() const;
  std::string GetProductName() const;
  std::string GetProductClass() const;
  TVqDeviceStatus GetDeviceStatus() const;
  TVqDeviceConnectError GetConnectError() const;
  TVqDeviceTCPStatus GetTCPStatus() const;
  int32_t GetAttemptCounter() const;
  int32_t GetWaitInSeconds() const;

  TVqSubDeviceDescriptorArray GetCameras() const;
  int32_t GetCameraCount() const { return static_cast<int32_t>(GetCameras().size()); }
  // Enabled or not.
  bool ContainsCamera(const TGUID& camera_id) const;
  std::vector<TGUID> GetCameraIDs() const;

 private:
  struct DeviceGroup {
    TGUID DeviceID{};
    std::string DisplayName, Description, DeviceClass;
    TMACAddress MAC{};
    bool Enabled = false, Locked = false;
    int64_t RegisterTime = 0;
    TGUID ServerID{}, CurrentServerID{};
    std::string ProductName, ProductClass;
    TVqExternalAddress ExternalAddress;
    TVqServerInfo ServerInfo;
  };
  struct StatusGroup {
    TVqDeviceStatus DeviceStatus = dsOffline;
    TVqDeviceConnectError ConnectError = dceNoError;
    TVqDeviceTCPStatus TCPStatus = dtsDisconnected;
    int32_t AttemptCount = 0, WaitInSeconds = 0;
    bool InternalValid = false;
    int32_t InternalIP = 0, InternalSubnet = 0, InternalGateway = 0, InternalTCPPort = 0;
  };
  struct SubDevices {
    TVqSubDeviceDescriptorArray Cameras, Alarms, IOs;
  };

  DeviceGroup Device() const;
  StatusGroup Status() const;

  mutable std::mutex FDeviceLock;
  DeviceGroup FDevice;
  mutable std::mutex FStatusLock;
  StatusGroup FStatus;
  // Replaced whole; readers take the pointer under the lock and read without it.
  mutable std::mutex FSubDevicesLock;
  std::shared_ptr<const SubDevices> FSubDevices = std::make_shared<const SubDevices>();
};

}  // namespace vq
