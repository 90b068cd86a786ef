// The "IOSubDeviceManager" component of one site connection: the site's I/O sub-devices (units
// with inputs and outputs that belong to a device of the site), loaded when the site connection
// is up and again after every refresh of the device list, and direct commands for a device
// through a server the caller names. Nothing reads the ports; they are kept as the site gives them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/devices/device_manager.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqClientIOSubDeviceManager, EVqClientSiteComponent);

struct TVqIOPort {
  std::u16string FactoryName;
  std::u16string Description;
  bool Enabled = false;
};

// One sub-device as the site describes it; immutable once made (a reload makes new objects, so
// references handed out earlier keep the values they had).
class TVqIOSubDevice {
 public:
  // Missing items load their defaults (zero GUID, 0, empty, false, no ports).
  static std::shared_ptr<const TVqIOSubDevice> CreateFromVqData(const IVqData& data);

  TGUID GetSubDeviceID() const { return sub_device_id_; }
  TGUID GetDeviceID() const { return device_id_; }
  TGUID GetServerID() const { return server_id_; }
  TGUID GetRegisteredServerID() const { return registered_server_id_; }
  int32_t GetSubDeviceIndex() const { return sub_device_index_; }
  std::string GetDeviceClass() const { return device_class_; }
  std::u16string GetDisplayName() const { return display_name_; }
  std::u16string GetDescription() const { return description_; }
  bool GetEnabled() const { return enabled_; }
  int32_t GetInputCount() const { return static_cast<int32_t>(inputs_.size()); }
  int32_t GetOutputCount() const { return static_cast<int32_t>(outputs_.size()); }
  const std::vector<TVqIOPort>& GetInputs() const { return inputs_; }
  const std::vector<TVqIOPort>& GetOutputs() const { return outputs_; }

 private:
  TGUID sub_device_id_, device_id_, server_id_, registered_server_id_;
  int32_t sub_device_index_ = 0;
  std::string device_class_;  // code-page bytes as sent
  std::u16string display_name_, description_;
  bool enabled_ = false;
  std::vector<TVqIOPort> inputs_, outputs_;
};
using IVqIOSubDevicePtr = std::shared_ptr<const TVqIOSubDevice>;

class TVqClientIOSubDeviceManager final : public TVqClientSubDeviceManager {
 public:
  static constexpr const char* kComponentID = "IOSubDeviceManager";
  using TVqClientSubDeviceManager::TVqClientSubDeviceManager;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientIOSubDeviceManager"; }
  void OnSiteConnect() override;
  void OnDeviceListRefresh() override;

  // Asks "GetIOSubDeviceList" (nothing on a virtual site). The new list is built aside and
  // swapped in whole: a failed call or reply leaves the old one.
  void RefreshIOSubDevices();
  // The first sub-device of the device (the list may hold two), or null; the Verified form raises
  // EVqClientIOSubDeviceManager "Invalid DeviceID.".
  IVqIOSubDevicePtr GetSubDeviceByDeviceID(const TGUID& device_id) const;
  IVqIOSubDevicePtr GetVerifiedSubDeviceByDeviceID(const TGUID& device_id) const;
  // In the order of the last reply.
  std::vector<IVqIOSubDevicePtr> GetIOSubDevices() const;
  // {"Command", "DeviceID", "Data"} to this component on the named server; the reply unchanged.
  IVqDataPtr ExecuteDirectCommand(const TGUID& server_id, const TGUID& device_id, const std::string& command,
                                  const IVqDataPtr& data);

 private:
  mutable std::mutex lock_;
  std::vector<IVqIOSubDevicePtr> sub_devices_;
};
using IVqClientIOSubDeviceManagerPtr = std::shared_ptr<TVqClientIOSubDeviceManager>;

}  // namespace vq
