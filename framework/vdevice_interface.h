// The root interface of every device the host drives.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "zne_api.h"

class ZNE_API VDeviceInterface {
 public:
  // Operations 1 to 8 of every device's virtual table, in table order.
  virtual double Get_Value(unsigned int /*index*/, const std::string& /*name*/) const {
    throw std::out_of_range("数据未就绪");
  }
  virtual int LoadFromCache(const std::string& cached) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(cached.data()),
                         static_cast<int>(cached.size()));
  }
  virtual int LoadFromCache(const unsigned char* data, int len) = 0;
  virtual uint32_t DataId() const { return data_id_; }
  virtual const std::string& DeviceType() const { return device_type_; }
  virtual int DeviceIoControl(int /*code*/, const void* /*in*/, int /*in_len*/, void* /*out*/,
                              int /*out_len*/, int& /*returned*/) {
    return -2;
  }
  virtual void RoundDone() {}
  virtual bool UseControllerDb() { return use_controller_db_; }

  uint32_t data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;

 protected:
  // Deliberately not virtual: the virtual destructor enters the chain at ZNEVDevice, and the host
  // deletes devices through ZNEVDevice or below. Protected so that a delete through this
  // interface does not compile.
  ~VDeviceInterface() = default;
};
