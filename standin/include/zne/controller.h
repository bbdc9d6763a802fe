// The stand-in host framework's controller: the seam through which a host program decides what
// the framework's device operations do.
//
// A device reaches its controller through the weak reference that Init() gives it. Each host
// operation that a plug-in calls (sending on the port, publishing, history, the alarm and
// analogue checks, the framework's part of the settings) is forwarded to the controller; with no
// controller, or one that has gone away, the operation does nothing and reports failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "zne_device.h"

namespace zne {

// Layout of the 7 packed bytes of a ttime, as get_ttime() writes them:
//   bytes 0-1 year, little-endian; 2 month 1-12; 3 day 1-31; 4 hour; 5 minute; 6 second.
// A time that is not a date packs as 7 zero bytes.
struct PackedTime {
  int year, month, day, hour, minute, second;
};
PackedTime unpack_ttime(const unsigned char* packed);

// Lets a host program answer get_ttime() itself, to tell one call's stamp from another's: while
// an override lives, every get_ttime() call in the process, from any device, is handed to its
// function and returns what that returns. Overrides nest; the newest answers, and ending it
// brings back the one before. Install and end one only while no device runs on another thread.
class TtimeOverride {
 public:
  using Answer = std::function<ttime(boost::posix_time::ptime)>;
  explicit TtimeOverride(Answer answer);
  ~TtimeOverride();
  TtimeOverride(const TtimeOverride&) = delete;
  TtimeOverride& operator=(const TtimeOverride&) = delete;

 private:
  Answer previous_;
};

}  // namespace zne

class ZNEController {
 public:
  virtual ~ZNEController();

  // The port. Called by ZNESPDevice::RefreshStatus() after the receive buffer was emptied, and
  // by Reset() likewise.
  virtual void OnRefreshStatus(ZNESPDevice& device);
  virtual void OnReset(ZNESPDevice& device);
  // Bytes to transmit on the device's port; the number sent, or 0 on failure.
  virtual int Send(ZNESPDevice& device, const unsigned char* data, unsigned int len);

  // Publishing and history.
  virtual int Publish(ZNEVDevice& device, int data_id, const unsigned char* data, unsigned int len,
                      bool flag);
  virtual int SaveHistory(ZNEVDevice& device, const unsigned char* data, unsigned int len);

  // Checks. The bool results report a change.
  virtual int CheckBool(ZNEVDevice& device, int kind, const std::string& signal,
                        const std::string& code, const std::string& name,
                        const std::string& display, bool state, unsigned short seq);
  virtual bool CheckAOReport(ZNEVDevice& device, const std::string& signal, float value);
  // `value` is the reference the device hands ZNEVDevice::CheckThreshold(), passed on as it
  // came: for an analogue check it is the device's own ao_values_ entry, not a copy of it.
  virtual int CheckThreshold(ZNEVDevice& device, const std::string& signal, const std::string& unit,
                             const float& value, int kind);
  virtual bool BatchCheck(ZNEVDevice& device, const std::vector<rule_value>& values);

  // The framework's part of a device's settings; its result is InitSetting()'s.
  virtual int InitSetting(ZNEVDevice& device, const Json::Value& settings);
};
