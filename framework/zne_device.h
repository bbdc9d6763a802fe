// The host framework's device classes as a plug-in sees them.
//
// ZNEVDevice is a device the host publishes, stores and checks; ZNESPDevice is one attached to a
// port the host runs. The bodies given here are built into every plug-in; every other operation
// is the host's and is resolved when the plug-in is loaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "vdevice_interface.h"
#include "zne_api.h"
#include "zne_types.h"

// The host's controller: owns the ports, publishing, history and alarm handling. Devices only
// keep a weak reference to it.
class ZNEController;

class ZNE_API ZNEVDevice : public VDeviceInterface,
                           public std::enable_shared_from_this<ZNEVDevice> {
 public:
  ZNEVDevice();
  // Operation 9. The virtual destructor starts here, not in VDeviceInterface.
  virtual ~ZNEVDevice() {}

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& returned) override;

  // Operations 10 to 22, in table order.
  virtual int Reset();
  virtual int InitV(ZNEVDevice* parent, unsigned int id, const Json::Value& settings);
  virtual int Init(std::weak_ptr<ZNEController> controller, unsigned int id,
                   const Json::Value& settings);
  virtual int InitSetting(const Json::Value& settings);
  virtual bool IsSupportDevice(const std::string& type) const;
  virtual std::shared_ptr<ZNEVDevice> GetChildVDevice(unsigned int /*index*/) { return {}; }
  virtual std::vector<std::shared_ptr<ZNEVDevice>> GetAllChildVDevices() { return {}; }
  virtual int SendSP(int data_id, const unsigned char* data, unsigned int len, bool flag);
  virtual int SendDelayData(int delay);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual int ReadAi(int channel);
  virtual double Get_SP_Value(unsigned int index, const std::string& name);

  // Host checks and history, not virtual.
  int CheckThresholdBool(int kind, const std::string& signal, const std::string& code,
                         const std::string& name, const std::string& display, bool state,
                         unsigned short seq);
  bool CheckAOReport(const std::string& signal, float value);
  int CheckThreshold(const std::string& signal, const std::string& unit, const float& value,
                     int kind);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& values);
  int SaveDeviceHistory(const unsigned char* data, unsigned int len);

  // Members in declaration order; the destructor releases them in reverse.
  std::map<std::string, BAOSetting> ao_settings_;
  uint16_t check_seq_ = 0;
  boost::posix_time::ptime last_round_time_;
  bool data_ready_ = false;
  std::vector<rule_value> rule_values_;
  std::vector<boost::shared_ptr<pi_alert_>> alerts_;
  boost::mutex alert_mutex_;
  std::map<std::string, bool> di_states_;
  std::weak_ptr<ZNEController> controller_;
  bool alarm_changed_ = false;
  std::map<std::string, float> ai_values_;
  std::vector<std::string> ao_signals_;
  std::map<std::string, float> ao_values_;
  std::vector<std::string> di_signals_;
  std::vector<std::string> do_signals_;
  std::vector<std::string> ai_signals_;
  std::map<std::string, int> alarm_levels_;
  std::map<std::string, float> threshold_values_;
};

class ZNE_API ZNESPDevice : public ZNEVDevice {
 public:
  static constexpr std::size_t kRecvBufferSize = 4096;

  ZNESPDevice();
  virtual ~ZNESPDevice() {}

  int Reset() override;
  int Init(std::weak_ptr<ZNEController> controller, unsigned int id,
           const Json::Value& settings) override;

  // Operations 23 to 30: the port, in table order.
  virtual int RefreshStatus();
  virtual int process(unsigned char* data, unsigned int len);
  virtual bool IsProcessing();
  virtual bool IsStalled();
  virtual int SendData(const unsigned char* data, unsigned int len);
  virtual int SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
  virtual int OpenPort();
  virtual int ClosePort();

  int cur_tab_ = 0;
  uint8_t addr_ = 0;
  uint8_t recv_buf_[kRecvBufferSize];
  uint32_t recv_len_ = 0;
  boost::mutex port_mutex_;
  boost::shared_mutex state_mutex_;
  int baud_rate_ = 0;
};
