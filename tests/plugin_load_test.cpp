// The built tq8240r.so, loaded as the host loads it: dlopen, get_providers, create, then one
// complete round through the plug-in's virtual table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "modbus_frame.h"
#include "provider.h"
#include "support/recording_controller.h"
#include "support/reference_record.h"
#include "support/scripted_clock.h"
#include "support/stdout_capture.h"
#include "zne_device.h"

using testing_support::RecordingController;

namespace {

// The device's code and virtual table live in the loaded library, so a device must be gone before
// TearDown closes it. A test body's locals are destroyed before TearDown runs; a device held as a
// fixture member would outlive the library.
class LoadedPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the library's undefined symbols here, so a missing one fails the load
    // instead of a later call. RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded
    // afterwards.
    handle_ = dlopen(TQ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    void* sym = dlsym(handle_, kGetProvidersSymbol);
    ASSERT_NE(sym, nullptr) << dlerror();
    get_providers_ = reinterpret_cast<GetProvidersFn>(sym);
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so the handle is null when dlopen
    // failed.
    if (handle_ != nullptr) {
      EXPECT_EQ(dlclose(handle_), 0);
    }
  }

  std::shared_ptr<ZNESPDevice> create_device() {
    auto providers = get_providers_();
    EXPECT_EQ(providers.size(), 1u);
    // The cast crosses the library boundary, so it succeeds only if the test and the plug-in agree
    // on the type information of ZNESPDeviceProvider.
    auto provider = std::dynamic_pointer_cast<ZNESPDeviceProvider>(providers.at(0));
    EXPECT_TRUE(provider);
    const Provider& first = *providers[0];
    // typeid on a reference to a polymorphic object yields its dynamic type. The expected text is
    // the Itanium ABI spelling: the name's length, 15, then the name.
    EXPECT_STREQ(typeid(first).name(), "15TQ8240RProvider");
    return std::shared_ptr<ZNESPDevice>(provider->create());
  }

  void* handle_ = nullptr;
  GetProvidersFn get_providers_ = nullptr;
};

// Builds a whole reply to the 161-register poll: 9 bytes of header and 322 of data, 331 in all.
// The length field counts what follows it, 331 - 6 = 325.
std::vector<uint8_t> poll_reply(uint16_t tid, uint8_t unit) {
  std::vector<uint8_t> reply(modbus::read_reply_size(161));
  modbus::put_be16(&reply[modbus::kTransactionIdOffset], tid);
  modbus::put_be16(&reply[modbus::kLengthOffset], static_cast<uint16_t>(reply.size() - 6));
  reply[modbus::kUnitIdOffset] = unit;
  reply[modbus::kFunctionOffset] = 3;
  // One byte cannot hold 322, so the count goes out as 322 - 256 = 66.
  reply[modbus::kByteCountOffset] = static_cast<uint8_t>(322 & 0xFF);
  // The index goes into both bytes and is then masked: register 0 is 0xA55A, register 1 is 0xA45B.
  // The two bytes of a register always differ, so a swapped pair shows up in the record.
  for (std::size_t i = 0; i < 161; ++i) {
    modbus::put_be16(&reply[modbus::reply_register_offset(i)],
                     static_cast<uint16_t>((i * 0x0101) ^ 0xA55A));
  }
  modbus::put_be16(&reply[modbus::reply_register_offset(71)], 0x0001);   // smoke
  modbus::put_be16(&reply[modbus::reply_register_offset(160)], 0x0101);  // smoke 2
  return reply;
}

}  // namespace

TEST_F(LoadedPlugin, CreatesATQ8240RDevice) {
  auto device = create_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->DeviceType(), "tq8240r");
  EXPECT_EQ(device->baud_rate_, 9600);
  EXPECT_TRUE(device->GetAllChildVDevices().empty());
}

TEST_F(LoadedPlugin, ARoundFromPollToHistory) {
  auto device = create_device();
  ASSERT_TRUE(device);
  auto controller = std::make_shared<RecordingController>();
  // The address has to be set before the poll, which copies it into the request's unit id.
  device->addr_ = 9;
  device->Init(controller, 77, Json::Value());
  EXPECT_EQ(device->InitSetting(Json::Value(Json::objectValue)), 1);

  ASSERT_EQ(device->RefreshStatus(), 1);
  const auto sends = controller->of("send");
  ASSERT_EQ(sends.size(), 1u);
  // Transaction 1, protocol 0, length 6, then unit 9, function 3, start 0 and count 0xA1 = 161.
  const std::vector<uint8_t> request{0x00, 0x01, 0x00, 0x00, 0x00, 0x06,
                                     0x09, 0x03, 0x00, 0x00, 0x00, 0xA1};
  EXPECT_EQ(sends[0].bytes, request);

  std::vector<uint8_t> reply = poll_reply(1, 9);
  // Drops the calls made by the setup and the poll, so the order checked below starts with the
  // reply.
  controller->clear();
  device->ao_signals_ = {"t1"};
  device->ao_values_ = {{"t1", 21.5f}};
  testing_support::StdoutCapture out;
  const testing_support::ScriptedClock clock(controller.get());
  // The first 200 bytes are only held, hence 1; the remaining 131 complete the reply and run the
  // round.
  EXPECT_EQ(device->process(reply.data(), 200), 1);
  EXPECT_EQ(device->process(reply.data() + 200, static_cast<unsigned int>(reply.size() - 200)), 0);
  EXPECT_EQ(out.text(), "rvSize is 0\n");

  std::vector<uint8_t> expected(225, 0);
  expected[0] = 77;  // dev_id, little-endian
  testing_support::reference_decode(reply.data(), expected.data());

  // Decoding's stamp, then RoundDone's, which is the one published and stored.
  const std::vector<std::string> order{"ttime",     "ttime",     "publish", "reset",  "bool",
                                       "bool",      "bool",      "bool",    "bool",   "bool",
                                       "ao_report", "threshold", "batch",   "history"};
  EXPECT_EQ(controller->ops(), order);
  const auto published = controller->of("publish").at(0);
  EXPECT_EQ(published.data_id, 5101);
  EXPECT_FALSE(published.flag);
  ASSERT_EQ(published.bytes.size(), 225u);
  EXPECT_EQ(std::vector<uint8_t>(published.bytes.begin(), published.bytes.begin() + 218),
            std::vector<uint8_t>(expected.begin(), expected.begin() + 218));
  EXPECT_EQ(std::vector<uint8_t>(published.bytes.begin() + 218, published.bytes.end()),
            testing_support::ScriptedClock::stamp(2));
  EXPECT_EQ(controller->of("history").at(0).bytes, published.bytes);
  EXPECT_EQ(controller->of("threshold").at(0).value_at, &device->ao_values_.at("t1"))
      << "the threshold check gets the device's own entry";

  const auto checks = controller->of("bool");
  EXPECT_TRUE(checks[0].flag);   // smoke
  // Register 75 keeps its pattern value, 0x4B4B ^ 0xA55A = 0xEE11, whose low byte is not 1.
  EXPECT_FALSE(checks[1].flag);  // water
  EXPECT_TRUE(checks[5].flag);   // smoke 2: low byte 1
}
