/*
 * Turns the server's device and status documents into typed values and back, and formats MAC and
 * IPv4 addresses. A device has three groups of values, each under its own lock: LoadFromVqData
 * replaces the identity group and the sub-device lists, SetStatus the connection state. Both read
 * the whole document into locals first and lock only to store the result, so an exception while
 * reading leaves the device as it was. The single-value getters copy a whole group and pick one
 * value, so two calls in a row may straddle a reload.
 */
#include "client/devices/device.h"

#include <algorithm>
#include <cstdio>

#include "data/vq_data.h"

namespace vq {
namespace {

// In all three tables a name's position is its enum value, because ReadEnumItem casts the index
// directly: "dsOnline" at index 2 is dsOnline. A new enum item needs its name at the same place.
constexpr std::string_view kDeviceStatusNames[] = {"dsOffline", "dsInitializing", "dsOnline"};
constexpr std::string_view kConnectErrorNames[] = {"dceNoError",
                                                   "dceCannotAcquireNetworkAddress",
                                                   "dceInvalidNetworkAddress",
                                                   "dceConnectFailed",
                                                   "dceAlreadyRegisteredToAnotherServer",
                                                   "dceInvalidPassword",
                                                   "dceInvalidMAC",
                                                   "dceLoginRejectedByDevice",
                                                   "dceLoginFailed",
                                                   "dceInitializationFailed",
                                                   "dceInitializationTimeout",
                                                   "dceDuplicateMACAddress",
                                                   "dceIncompatibleDevice"};
constexpr std::string_view kTCPStatusNames[] = {"dtsDisconnected", "dtsConnecting", "dtsConnected",
                                                "dtsDisconnecting"};

template <class E, size_t N>
E ReadEnumItem(const IVqDataPtr& data, std::string_view name, const std::string_view (&names)[N]) {
  // The fallback is index 0, so a missing item gives dsOffline, dceNoError or dtsDisconnected.
  return static_cast<E>(data->ReadEnumDef(name, names, 0));
}

TVqSubDeviceDescriptorArray ReadSubDevices(const IVqDataPtr& list) {
  TVqSubDeviceDescriptorArray result;
  for (const IVqDataPtr& item : list->ReadVqDatas()) {
    result.push_back({item->ReadGUID("SubDeviceID"), item->ReadBoolean("Enabled", false)});
  }
  return result;
}

// An IPv4 address held with its first octet in the lowest byte.
std::string IPv4Text(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return text;
}

}  // namespace

std::string MACAddressToString(const TMACAddress& mac) {
  // Six pairs of digits, five dashes and the terminating zero: 12 + 5 + 1 = 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

int64_t MACAddressToInt64(const TMACAddress& mac) {
  int64_t value = 0;
  // Each step makes room for the next byte, so 00-1A-2B-3C-4D-5E ends as 0x1A2B3C4D5E. Six bytes
  // fill 48 bits, so the result is never negative.
  for (uint8_t byte : mac) value = (value << 8) | byte;
  return value;
}

TMACAddress Int64ToMACAddress(int64_t value) {
  TMACAddress mac{};
  // Takes the lowest byte each time and fills from the end: 0x1A2B3C4D5E puts 5E in mac[5] first
  // and 00 in mac[0] last.
  for (int i = 5; i >= 0; --i, value >>= 8) mac[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
  return mac;
}

bool CompareMACAddresses(const TMACAddress& a, const TMACAddress& b) { return a == b; }
// The number is 0 only when all six bytes are, since no byte is lost in the conversion.
bool IsNullMACAddress(const TMACAddress& mac) { return MACAddressToInt64(mac) == 0; }

void TVqDevice::LoadFromVqData(const IVqDataPtr& data) {
  DeviceGroup d;
  d.DeviceID = data->ReadGUID("DeviceID");
  d.DisplayName = data->ReadText("Name");
  d.Description = data->ReadText("Description");
  d.DeviceClass = data->ReadString("DeviceClass");
  // The document carries the address as a number; the "MACToString" text that SaveToVqData adds is
  // not read back.
  d.MAC = Int64ToMACAddress(data->ReadInt64("MAC"));
  d.Enabled = data->ReadBoolean("Enabled");
  d.Locked = data->ReadBoolean("Locked");
  d.RegisterTime = data->ReadUTCTime("RegisterTime");
  d.ServerID = data->ReadGUID("ServerID");
  d.CurrentServerID = data->ReadGUID("CurrentServerID");
  const IVqDataPtr product = data->ReadVqData("Device");
  d.ProductName = product->ReadText("ProductName");
  d.ProductClass = product->ReadString("ProductClass");
  const IVqDataPtr external = data->ReadVqData("ExternalAddress");
  d.ExternalAddress = {external->ReadBoolean("Enabled"), external->ReadBoolean("UseStaticIP"),
                       external->ReadText("IP"), external->ReadInteger("TCPPort")};
  const IVqDataPtr server = data->ReadVqData("ServerInfo");
  d.ServerInfo = {server->ReadGUID("ServerID"), server->ReadText("ServerName"), server->ReadText("ServerIP"),
                  server->ReadInteger("ServerTCP")};
  const IVqDataPtr sub = data->ReadVqData("DeviceSubDevices");
  auto subdevices = std::make_shared<SubDevices>();
  subdevices->Cameras = ReadSubDevices(sub->ReadVqData("Cameras"));
  subdevices->Alarms = ReadSubDevices(sub->ReadVqData("Alarms"));
  subdevices->IOs = ReadSubDevices(sub->ReadVqData("IOs"));
  {
    // The two locks are taken one after the other, never together, so a reader can briefly meet
    // the new identity group with the old sub-device lists.
    std::lock_guard<std::mutex> g(FDeviceLock);
    FDevice = std::move(d);
  }
  std::lock_guard<std::mutex> g(FSubDevicesLock);
  FSubDevices = std::move(subdevices);
}

void TVqDevice::SetStatus(const IVqDataPtr& data) {
  StatusGroup s;
  s.DeviceStatus = ReadEnumItem<TVqDeviceStatus>(data, "DeviceStatus", kDeviceStatusNames);
  s.ConnectError = ReadEnumItem<TVqDeviceConnectError>(data, "ConnectError", kConnectErrorNames);
  const IVqDataPtr tcp = data->ReadVqData("TCPStatus");
  s.TCPStatus = ReadEnumItem<TVqDeviceTCPStatus>(tcp, "Status", kTCPStatusNames);
  s.AttemptCount = tcp->ReadInteger("AttemptCount");
  s.WaitInSeconds = tcp->ReadInteger("WaitInSeconds");
  const IVqDataPtr network = data->ReadVqData("NetworkAddress");
  s.InternalValid = network->ReadBoolean("Valid");
  const IVqDataPtr ip = network->ReadVqData("IPAddress");
  s.InternalIP = ip->ReadInteger("IP");
  s.InternalSubnet = ip->ReadInteger("Subnet");
  s.InternalGateway = ip->ReadInteger("Gateway");
  s.InternalTCPPort = network->ReadInteger("TCPPort");
  std::lock_guard<std::mutex> g(FStatusLock);
  FStatus = s;
}

IVqDataPtr TVqDevice::SaveToVqData() const {
  // Two snapshots, one after the other: each is whole, but a status change may fall between them.
  const DeviceGroup d = Device();
  const StatusGroup s = Status();
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("DeviceID", d.DeviceID);
  data->WriteText("Name", d.DisplayName);
  data->WriteText("Description", d.Description);
  data->WriteString("DeviceClass", d.DeviceClass);
  data->WriteInt64("MAC", MACAddressToInt64(d.MAC));
  data->WriteString("MACToString", MACAddressToString(d.MAC));
  data->WriteBoolean("Enabled", d.Enabled);
  data->WriteBoolean("Locked", d.Locked);
  data->WriteUTCTime("RegisterTime", d.RegisterTime);
  data->WriteGUID("ServerID", d.ServerID);
  data->WriteGUID("CurrentServerID", d.CurrentServerID);
  IVqDataPtr product = data->WriteVqData("Device");
  product->WriteText("ProductName", d.ProductName);
  product->WriteString("ProductClass", d.ProductClass);
  IVqDataPtr external = data->WriteVqData("ExternalAddress");
  external->WriteBoolean("Enabled", d.ExternalAddress.Enabled);
  external->WriteBoolean("UseStaticIP", d.ExternalAddress.UseStaticIP);
  external->WriteText("IP", d.ExternalAddress.IP);
  external->WriteInteger("TCPPort", d.ExternalAddress.TCPPort);
  IVqDataPtr server = data->WriteVqData("ServerInfo");
  server->WriteGUID("ServerID", d.ServerInfo.ServerID);
  server->WriteText("ServerName", d.ServerInfo.ServerName);
  server->WriteText("ServerIP", d.ServerInfo.ServerIP);
  server->WriteInteger("ServerTCP", d.ServerInfo.ServerTCP);
  // From here the items mirror what SetStatus reads, names and nesting included, so the saved
  // document can be given to it as well as to LoadFromVqData; that load would leave the sub-device
  // lists empty.
  data->WriteEnum("DeviceStatus", kDeviceStatusNames, s.DeviceStatus);
  data->WriteEnum("ConnectError", kConnectErrorNames, s.ConnectError);
  IVqDataPtr tcp = data->WriteVqData("TCPStatus");
  tcp->WriteEnum("Status", kTCPStatusNames, s.TCPStatus);
  tcp->WriteInteger("AttemptCount", s.AttemptCount);
  tcp->WriteInteger("WaitInSeconds", s.WaitInSeconds);
  IVqDataPtr network = data->WriteVqData("NetworkAddress");
  network->WriteBoolean("Valid", s.InternalValid);
  IVqDataPtr ip = network->WriteVqData("IPAddress");
  ip->WriteInteger("IP", s.InternalIP);
  ip->WriteInteger("Subnet", s.InternalSubnet);
  ip->WriteInteger("Gateway", s.InternalGateway);
  network->WriteInteger("TCPPort", s.InternalTCPPort);
  return data;
}

// Copies the group, strings included, under the lock. Code that needs several values from the same
// load should take one copy and read them from it.
TVqDevice::DeviceGroup TVqDevice::Device() const {
  std::lock_guard<std::mutex> g(FDeviceLock);
  return FDevice;
}

TVqDevice::StatusGroup TVqDevice::Status() const {
  std::lock_guard<std::mutex> g(FStatusLock);
  return FStatus;
}

TGUID TVqDevice::GetDeviceID() const { return Device().DeviceID; }
std::string TVqDevice::GetDisplayName() const { return Device().DisplayName; }
std::string TVqDevice::GetDescription() const { return Device().Description; }
std::string TVqDevice::GetDeviceClass() const { return Device().DeviceClass; }
TMACAddress TVqDevice::GetMACAddress() const { return Device().MAC; }
bool TVqDevice::GetEnabled() const { return Device().Enabled; }
bool TVqDevice::GetLocked() const { return Device().Locked; }
int64_t TVqDevice::GetRegisterTime() const { return Device().RegisterTime; }
TGUID TVqDevice::GetServerID() const { return Device().ServerID; }
TGUID TVqDevice::GetCurrentServerID() const { return Device().CurrentServerID; }
TVqExternalAddress TVqDevice::GetExternalAddress() const { return Device().ExternalAddress; }
TVqServerInfo TVqDevice::GetServerInfo() const { return Device().ServerInfo; }
std::string TVqDevice::GetProductName() const { return Device().ProductName; }
std::string TVqDevice::GetProductClass() const { return Device().ProductClass; }
TVqDeviceStatus TVqDevice::GetDeviceStatus() const { return Status().DeviceStatus; }
TVqDeviceConnectError TVqDevice::GetConnectError() const { return Status().ConnectError; }
TVqDeviceTCPStatus TVqDevice::GetTCPStatus() const { return Status().TCPStatus; }
int32_t TVqDevice::GetAttemptCounter() const { return Status().AttemptCount; }
int32_t TVqDevice::GetWaitInSeconds() const { return Status().WaitInSeconds; }

TVqNetworkAddress TVqDevice::GetNetworkAddress() const {
  const TVqExternalAddress external = GetExternalAddress();
  // An external address marked static is passed over even when enabled: with Enabled, UseStaticIP
  // and InternalValid all true, the result is the internal IP and port.
  if (external.Enabled && !external.UseStaticIP) return {external.IP, external.TCPPort};
  const StatusGroup s = Status();
  if (s.InternalValid) return {IPv4Text(s.InternalIP), s.InternalTCPPort};
  return {};
}

TVqSubDeviceDescriptorArray TVqDevice::GetCameras() const {
  std::lock_guard<std::mutex> g(FSubDevicesLock);
  // FSubDevices is never null: it starts as an empty object and LoadFromVqData stores only new
  // ones. The list is copied while the lock is held.
  return FSubDevices->Cameras;
}

bool TVqDevice::ContainsCamera(const TGUID& camera_id) const {
  // Held in a variable because begin and end must come from the same vector; two GetCameras calls
  // would give two.
  const TVqSubDeviceDescriptorArray cameras = GetCameras();
  return std::any_of(cameras.begin(), cameras.end(),
                     [&](const TVqSubDeviceDescriptor& c) { return c.SubDeviceID == camera_id; });
}

std::vector<TGUID> TVqDevice::GetCameraIDs() const {
  std::vector<TGUID> ids;
  // Keeps the order of the server's list and includes disabled cameras.
  for (const TVqSubDeviceDescriptor& camera : GetCameras()) ids.push_back(camera.SubDeviceID);
  return ids;
}

}  // namespace vq
