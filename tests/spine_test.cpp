// The plug-in's skeleton: providers, a new device, the framework's default bodies, destruction,
// and the order of the virtual table that the host relies on.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "support/device_fixture.h"
#include "tq8240r_provider.h"

using testing_support::DeviceUnderTest;

namespace {

std::shared_ptr<ZNESPDeviceProvider> only_provider() {
  auto providers = get_providers();
  EXPECT_EQ(providers.size(), 1u);
  return std::dynamic_pointer_cast<ZNESPDeviceProvider>(providers.at(0));
}

}  // namespace

TEST(Providers, OneFreshTQ8240RProviderPerCall) {
  auto first = get_providers();
  auto second = get_providers();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  const Provider& provider = *first[0];
  EXPECT_EQ(typeid(provider), typeid(TQ8240RProvider));
  EXPECT_NE(first[0].get(), second[0].get());
  EXPECT_EQ(first[0].use_count(), 1);
}

TEST(Providers, CreateMakesIndependentDevicesThatOutliveTheProvider) {
  auto provider = only_provider();
  ASSERT_TRUE(provider);
  std::shared_ptr<ZNESPDevice> a(provider->create());
  std::shared_ptr<ZNESPDevice> b(provider->create());
  provider.reset();
  ASSERT_NE(a.get(), b.get());
  auto* ta = dynamic_cast<TQ8240R*>(a.get());
  auto* tb = dynamic_cast<TQ8240R*>(b.get());
  ASSERT_TRUE(ta && tb);
  ta->data_.reg0 = 0x5A;
  ta->recv_len_ = 3;
  ta->RefreshStatus();  // no controller: nothing is sent, the request state still moves on
  EXPECT_EQ(ta->trans_id_, 1);
  EXPECT_EQ(tb->trans_id_, 0);
  EXPECT_EQ(tb->data_.reg0, 0);
  EXPECT_EQ(tb->recv_len_, 0u);
}

TEST(NewDevice, StartsInItsDocumentedState) {
  TQ8240R dev;
  EXPECT_EQ(dev.DeviceType(), "tq8240r");
  EXPECT_EQ(&dev.DeviceType(), &dev.device_type_) << "returned by reference, not copied";
  EXPECT_EQ(dev.baud_rate_, 9600);
  EXPECT_EQ(dev.b_mode_, 1);
  EXPECT_TRUE(dev.alarm_ids_.empty());
  EXPECT_TRUE(dev.signal_names_.empty());
  EXPECT_EQ(dev.trans_id_, 0);
  EXPECT_GT(dev.expect_len_, ZNESPDevice::kRecvBufferSize) << "no reply pending before a poll";
  const auto* record = reinterpret_cast<const unsigned char*>(&dev.data_);
  for (std::size_t i = 0; i < sizeof dev.data_; ++i) {
    ASSERT_EQ(record[i], 0) << "record byte " << i;
  }
}

TEST(NewDevice, AnswersTheHostsGenericQueries) {
  DeviceUnderTest t(1234);
  EXPECT_EQ(t.dev->DataId(), 1234u);
  t.dev->use_controller_db_ = true;
  EXPECT_TRUE(t.dev->UseControllerDb());
  EXPECT_TRUE(t.dev->IsSupportDevice("tq8240r"));
  EXPECT_FALSE(t.dev->IsSupportDevice("other"));
  for (unsigned int index : {0u, 1u, 7u, UINT_MAX}) {
    EXPECT_EQ(t.dev->GetChildVDevice(index), nullptr) << index;
  }
  EXPECT_TRUE(t.dev->GetAllChildVDevices().empty());
  // DeviceIoControl answers with the host's body, not the interface's -2.
  int returned = 99;
  EXPECT_EQ(t.dev->DeviceIoControl(1, nullptr, 0, nullptr, 0, returned), -1);
}

TEST(NewDevice, GetValueRefusesWithDataNotReady) {
  TQ8240R dev;
  const VDeviceInterface& iface = dev;
  for (unsigned int index : {0u, 5u, UINT_MAX}) {
    for (const char* name : {"", "temperature", "TQ8240R_4"}) {
      try {
        (void)iface.Get_Value(index, name);
        ADD_FAILURE() << "Get_Value returned for " << index << " " << name;
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "数据未就绪");
      }
    }
  }
}

// A bare implementation of the interface, to see its own default bodies.
class BareDevice : public VDeviceInterface {
 public:
  virtual ~BareDevice() {}
  int LoadFromCache(const unsigned char* data, int len) override {
    last_data = data;
    last_len = len;
    return len == 3 ? 1 : 0;
  }
  using VDeviceInterface::LoadFromCache;
  const unsigned char* last_data = nullptr;
  int last_len = -1;
};

TEST(InterfaceDefaults, IoControlRefusesAndStringCacheForwardsToBytes) {
  BareDevice dev;
  char out = 'x';
  int returned = 42;
  EXPECT_EQ(dev.DeviceIoControl(7, "in", 2, &out, 1, returned), -2);
  EXPECT_EQ(out, 'x');
  EXPECT_EQ(returned, 42);

  const std::string three("abc");
  EXPECT_EQ(dev.LoadFromCache(three), 1);
  EXPECT_EQ(dev.last_data, reinterpret_cast<const unsigned char*>(three.data()));
  EXPECT_EQ(dev.last_len, 3);
  EXPECT_EQ(dev.LoadFromCache(std::string()), 0);
  EXPECT_EQ(dev.last_len, 0);
}

TEST(StringCache, SameResultAndEffectAsTheByteForm) {
  const std::string image(225, '\x11');
  DeviceUnderTest by_string, by_bytes;
  EXPECT_EQ(by_string.dev->LoadFromCache(image), 1);
  EXPECT_EQ(by_bytes.dev->LoadFromCache(reinterpret_cast<const unsigned char*>(image.data()),
                                        static_cast<int>(image.size())),
            1);
  EXPECT_EQ(by_string.controller->ops(), by_bytes.controller->ops());
  // The stamp may differ by a second between the two; the restored bytes may not.
  EXPECT_EQ(std::memcmp(by_string.record(), by_bytes.record(), 218), 0);

  for (const std::string& refused : {std::string(), std::string(224, 'a'), std::string(226, 'a')}) {
    DeviceUnderTest t;
    EXPECT_EQ(t.dev->LoadFromCache(refused), 0) << refused.size();
    EXPECT_TRUE(t.controller->calls.empty());
  }
}

namespace {

struct DestructionProbe : TQ8240R {
  explicit DestructionProbe(bool* flag) : flag_(flag) {}
  ~DestructionProbe() override { *flag_ = true; }
  bool* flag_;
};

}  // namespace

TEST(Destruction, LastSharedPointerReleasesEveryLevel) {
  bool most_derived_gone = false;
  bool framework_member_gone = false;
  std::shared_ptr<ZNEVDevice> owner(new DestructionProbe(&most_derived_gone));
  std::weak_ptr<ZNEVDevice> watch = owner;
  // A member of the framework's own level, with an observable release.
  static_cast<ZNEVDevice&>(*owner).alerts_.push_back(
      boost::shared_ptr<pi_alert_>(new pi_alert_, [&](pi_alert_* p) {
        framework_member_gone = true;
        delete p;
      }));
  EXPECT_EQ(owner->shared_from_this(), owner);
  owner.reset();
  EXPECT_TRUE(most_derived_gone);
  EXPECT_TRUE(framework_member_gone);
  EXPECT_TRUE(watch.expired());
}

// The host calls a device through its virtual table, so the order of the slots is part of the
// plug-in's binary interface. A pointer to a virtual member function holds the slot's byte offset
// and a flag saying it is virtual: on x86 the flag is the low bit of the pointer word (which then
// holds 1 + the offset), on MIPS and ARM it is the low bit of the adjustment word.
namespace {

template <typename MemberFn>
std::ptrdiff_t slot_of(MemberFn fn) {
  struct Itanium {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  };
  static_assert(sizeof(MemberFn) == sizeof(Itanium), "Itanium member function pointer");
  Itanium rep;
  std::memcpy(&rep, &fn, sizeof rep);
#if defined(__mips__) || defined(__arm__) || defined(__aarch64__)
  EXPECT_EQ(rep.adj & 1, 1) << "not virtual";
  EXPECT_EQ(rep.adj >> 1, 0) << "not in the primary virtual table";
  return static_cast<std::ptrdiff_t>(rep.ptr / sizeof(void*));
#else
  EXPECT_EQ(rep.ptr & 1u, 1u) << "not virtual";
  EXPECT_EQ(rep.adj, 0) << "not in the primary virtual table";
  return static_cast<std::ptrdiff_t>((rep.ptr - 1) / sizeof(void*));
#endif
}

}  // namespace

TEST(VirtualTable, SlotsInTheHostsOrder) {
  using T = TQ8240R;
  struct Expected {
    const char* name;
    std::ptrdiff_t slot;
    std::ptrdiff_t actual;
  };
  // Slots 8 and 9 hold the two destructor entries.
  const Expected table[] = {
      {"Get_Value", 0, slot_of(&T::Get_Value)},
      {"LoadFromCache(string)", 1,
       slot_of(static_cast<int (T::*)(const std::string&)>(&T::LoadFromCache))},
      {"LoadFromCache(bytes)", 2,
       slot_of(static_cast<int (T::*)(const unsigned char*, int)>(&T::LoadFromCache))},
      {"DataId", 3, slot_of(&T::DataId)},
      {"DeviceType", 4, slot_of(&T::DeviceType)},
      {"DeviceIoControl", 5, slot_of(&T::DeviceIoControl)},
      {"RoundDone", 6, slot_of(&T::RoundDone)},
      {"UseControllerDb", 7, slot_of(&T::UseControllerDb)},
      {"Reset", 10, slot_of(&T::Reset)},
      {"InitV", 11, slot_of(&T::InitV)},
      {"Init", 12, slot_of(&T::Init)},
      {"InitSetting", 13, slot_of(&T::InitSetting)},
      {"IsSupportDevice", 14, slot_of(&T::IsSupportDevice)},
      {"GetChildVDevice", 15, slot_of(&T::GetChildVDevice)},
      {"GetAllChildVDevices", 16, slot_of(&T::GetAllChildVDevices)},
      {"SendSP", 17, slot_of(&T::SendSP)},
      {"SendDelayData", 18, slot_of(&T::SendDelayData)},
      {"SendDoData", 19, slot_of(&T::SendDoData)},
      {"ReadDi", 20, slot_of(&T::ReadDi)},
      {"ReadAi", 21, slot_of(&T::ReadAi)},
      {"Get_SP_Value", 22, slot_of(&T::Get_SP_Value)},
      {"RefreshStatus", 23, slot_of(&T::RefreshStatus)},
      {"process", 24, slot_of(&T::process)},
      {"IsProcessing", 25, slot_of(&T::IsProcessing)},
      {"IsStalled", 26, slot_of(&T::IsStalled)},
      {"SendData", 27, slot_of(&T::SendData)},
      {"SendParityData", 28, slot_of(&T::SendParityData)},
      {"OpenPort", 29, slot_of(&T::OpenPort)},
      {"ClosePort", 30, slot_of(&T::ClosePort)},
      {"RunCheckThreshold", 31, slot_of(&T::RunCheckThreshold)},
  };
  for (const Expected& e : table) {
    EXPECT_EQ(e.actual, e.slot) << e.name;
  }
}

TEST(VirtualTable, EveryDeviceOperationIsReachedThroughTheBase) {
  // The host holds a ZNESPDevice pointer; the driver's bodies must be the ones it reaches.
  DeviceUnderTest t;
  ZNESPDevice& base = *t.dev;
  EXPECT_EQ(base.RefreshStatus(), 1);
  EXPECT_EQ(t.controller->of("send").size(), 1u);
  static_cast<VDeviceInterface&>(base).RoundDone();
  EXPECT_EQ(t.controller->of("publish").size(), 1u);
  EXPECT_EQ(t.controller->of("bool").size(), 6u) << "TQ8240R's RunCheckThreshold";
}
