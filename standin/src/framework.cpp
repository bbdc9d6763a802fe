// Bodies of the host framework's operations, for the stand-in host.
#include <cstring>
#include <memory>
#include <utility>

#include "zne/controller.h"

namespace {

// What answers get_ttime() instead of the packing below, when a host program has installed one.
zne::TtimeOverride::Answer& ttime_answer() {
  // A function-local static is built on first use, so an override created while another file's
  // globals are still being constructed finds it ready. An empty function means that no override
  // is installed. Access takes no lock.
  static zne::TtimeOverride::Answer answer;
  return answer;
}

// The device's controller, or null when it has none or it has gone away.
std::shared_ptr<ZNEController> controller_of(const ZNEVDevice& device) {
  // lock() yields a shared pointer, which callers keep in a local so that the controller cannot be
  // destroyed in the middle of the forwarded call.
  return device.controller_.lock();
}

}  // namespace

// --------------------------------------------------------------------------------------------
// ZNEController defaults: accept everything, report no change.

ZNEController::~ZNEController() {}
void ZNEController::OnRefreshStatus(ZNESPDevice&) {}
void ZNEController::OnReset(ZNESPDevice&) {}
int ZNEController::Send(ZNESPDevice&, const unsigned char*, unsigned int len) {
  // Claims that the whole request went out, so a device sending 8 bytes gets 8 back and takes the
  // send as complete.
  return static_cast<int>(len);
}
int ZNEController::Publish(ZNEVDevice&, int, const unsigned char*, unsigned int, bool) {
  return 1;
}
int ZNEController::SaveHistory(ZNEVDevice&, const unsigned char*, unsigned int) {
  return 1;
}
int ZNEController::CheckBool(ZNEVDevice&, int, const std::string&, const std::string&,
                             const std::string&, const std::string&, bool, unsigned short) {
  return 1;
}
bool ZNEController::CheckAOReport(ZNEVDevice&, const std::string&, float) {
  return false;
}
int ZNEController::CheckThreshold(ZNEVDevice&, const std::string&, const std::string&, const float&,
                                  int) {
  return 1;
}
bool ZNEController::BatchCheck(ZNEVDevice&, const std::vector<rule_value>&) {
  return false;
}
int ZNEController::InitSetting(ZNEVDevice&, const Json::Value&) {
  return 1;
}

// --------------------------------------------------------------------------------------------
// ZNEVDevice

ZNEVDevice::ZNEVDevice() {}

int ZNEVDevice::DeviceIoControl(int, const void*, int, void*, int, int& returned) {
  // Set before the failure return, so the caller's count is defined even though nothing was done.
  returned = 0;
  return -1;  // no I/O control requests are known to the stand-in host
}

int ZNEVDevice::Reset() {
  return 1;
}

int ZNEVDevice::InitV(ZNEVDevice*, unsigned int id, const Json::Value&) {
  // Leaves controller_ as it was: forwarded operations keep returning 0 or false until Init() has
  // supplied a live controller.
  data_id_ = id;
  return 1;
}

int ZNEVDevice::Init(std::weak_ptr<ZNEController> controller, unsigned int id, const Json::Value&) {
  // Holding a weak reference means the device does not extend the controller's life; the host
  // program must keep it alive.
  controller_ = std::move(controller);
  data_id_ = id;
  return 1;
}

int ZNEVDevice::InitSetting(const Json::Value& settings) {
  auto controller = controller_of(*this);
  return controller ? controller->InitSetting(*this, settings) : 0;
}

bool ZNEVDevice::IsSupportDevice(const std::string& type) const {
  return type == device_type_;
}

int ZNEVDevice::SendSP(int data_id, const unsigned char* data, unsigned int len, bool flag) {
  auto controller = controller_of(*this);
  return controller ? controller->Publish(*this, data_id, data, len, flag) : 0;
}

int ZNEVDevice::SendDelayData(int) {
  return 0;
}
int ZNEVDevice::SendDoData(int, char) {
  return 0;
}
int ZNEVDevice::ReadDi(int) {
  return 0;
}
int ZNEVDevice::ReadAi(int) {
  return 0;
}
double ZNEVDevice::Get_SP_Value(unsigned int, const std::string&) {
  return 0.0;
}

int ZNEVDevice::CheckThresholdBool(int kind, const std::string& signal, const std::string& code,
                                   const std::string& name, const std::string& display, bool state,
                                   unsigned short seq) {
  auto controller = controller_of(*this);
  return controller ? controller->CheckBool(*this, kind, signal, code, name, display, state, seq)
                    : 0;
}

bool ZNEVDevice::CheckAOReport(const std::string& signal, float value) {
  auto controller = controller_of(*this);
  // False stands both for no change and for no controller, so a caller cannot tell the two apart
  // from the result.
  return controller ? controller->CheckAOReport(*this, signal, value) : false;
}

int ZNEVDevice::CheckThreshold(const std::string& signal, const std::string& unit,
                               const float& value, int kind) {
  auto controller = controller_of(*this);
  // Passes the reference straight through; a local copy of value here would change its address and
  // break a controller that identifies the reading by it.
  return controller ? controller->CheckThreshold(*this, signal, unit, value, kind) : 0;
}

bool ZNEVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& values) {
  auto controller = controller_of(*this);
  return controller ? controller->BatchCheck(*this, values) : false;
}

int ZNEVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len) {
  auto controller = controller_of(*this);
  return controller ? controller->SaveHistory(*this, data, len) : 0;
}

// --------------------------------------------------------------------------------------------
// ZNESPDevice

ZNESPDevice::ZNESPDevice() {
  std::memset(recv_buf_, 0, sizeof recv_buf_);
}

int ZNESPDevice::Reset() {
  // Drops the length but leaves the old bytes in recv_buf_, so recv_len_ alone decides what counts
  // as received.
  recv_len_ = 0;
  if (auto controller = controller_of(*this)) {
    controller->OnReset(*this);
  }
  return 1;
}

int ZNESPDevice::Init(std::weak_ptr<ZNEController> controller, unsigned int id,
                      const Json::Value& settings) {
  return ZNEVDevice::Init(std::move(controller), id, settings);
}

int ZNESPDevice::RefreshStatus() {
  // A new exchange starts with an empty receive buffer.
  recv_len_ = 0;
  // Runs after the length is cleared, so bytes that a controller places in the buffer during this
  // call survive it; clearing afterwards would discard them.
  if (auto controller = controller_of(*this)) {
    controller->OnRefreshStatus(*this);
  }
  return 1;
}

int ZNESPDevice::process(unsigned char*, unsigned int) {
  return 0;
}
bool ZNESPDevice::IsProcessing() {
  // Any received byte counts as an exchange in progress, until RefreshStatus() or Reset() sets the
  // length back to 0.
  return recv_len_ != 0;
}
bool ZNESPDevice::IsStalled() {
  return false;
}

int ZNESPDevice::SendData(const unsigned char* data, unsigned int len) {
  auto controller = controller_of(*this);
  return controller ? controller->Send(*this, data, len) : 0;
}

int ZNESPDevice::SendParityData(const unsigned char* data, unsigned int len, EnumParity) {
  // The parity is dropped here, so the controller sees the same Send() call as for plain data.
  return SendData(data, len);
}

int ZNESPDevice::OpenPort() {
  return 1;
}
int ZNESPDevice::ClosePort() {
  return 1;
}

// --------------------------------------------------------------------------------------------
// Time

ttime get_ttime(boost::posix_time::ptime t) {
  // Tested before anything else, so an installed override also receives special times such as
  // not_a_date_time.
  if (const auto& answer = ttime_answer()) {
    return answer(t);
  }
  ttime out{};
  // Special values have no calendar fields, so they must leave here, with the bytes still zero,
  // before date() is taken apart.
  if (t.is_special()) {
    return out;
  }
  const auto date = t.date();
  const auto time = t.time_of_day();
  const auto year = static_cast<unsigned int>(date.year());
  // Low byte first: 2024 is 0x07E8, which stores 0xE8 here and 0x07 in the next byte.
  out.packed[0] = static_cast<unsigned char>(year & 0xFF);
  out.packed[1] = static_cast<unsigned char>(year >> 8);
  out.packed[2] = static_cast<unsigned char>(date.month().as_number());
  out.packed[3] = static_cast<unsigned char>(date.day().as_number());
  out.packed[4] = static_cast<unsigned char>(time.hours());
  out.packed[5] = static_cast<unsigned char>(time.minutes());
  // Fractions of a second are lost, so two stamps within the same second pack identically.
  out.packed[6] = static_cast<unsigned char>(time.seconds());
  return out;
}

namespace zne {

PackedTime unpack_ttime(const unsigned char* p) {
  // Reverses get_ttime(): 0xE8 | (0x07 << 8) gives 2024. Seven zero bytes come back as month 0 and
  // day 0, which no real date has. The pointer must reach at least 7 readable bytes.
  return PackedTime{p[0] | (p[1] << 8), p[2], p[3], p[4], p[5], p[6]};
}

// The initializer saves the current answer before the body replaces it; this chain is what makes
// nesting work.
TtimeOverride::TtimeOverride(Answer answer) : previous_(std::move(ttime_answer())) {
  ttime_answer() = std::move(answer);
}

TtimeOverride::~TtimeOverride() {
  // Overrides must end in reverse order. With A installed and then B, ending B restores A, and
  // ending A restores what preceded it. Ending A first would remove B's answer early, and ending B
  // would then bring A's back.
  ttime_answer() = std::move(previous_);
}

}  // namespace zne
