// Every method end to end within one process: on the served object itself (what fromBinder gives
// for a local binder), through a proxy over the local binder (the whole encoding and dispatch,
// without a transport), and through a proxy across an in-process session pair. No descriptor may
// be left open once the results are gone.
#include <aidl/vendor/velra/hardware/aiservice/BpAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>

#include <ostream>

#include "aiservice_test_helpers.h"
#include "end_to_end_checks.h"
#include "test_support.h"
#include "transport_helpers.h"

namespace {

using namespace ::aidl::vendor::velra::hardware::aiservice;
using aiservice_test::EchoService;

enum class Path { kServedObject, kProxyOverLocalBinder, kProxyOverSession };

const char* pathText(Path path) {
  switch (path) {
    case Path::kServedObject:
      return "ServedObject";
    case Path::kProxyOverLocalBinder:
      return "ProxyOverLocalBinder";
    case Path::kProxyOverSession:
      return "ProxyOverSession";
  }
  return "";
}
// The case's value in googletest's messages, as in the test name.
void PrintTo(Path path, std::ostream* out) { *out << pathText(path); }

class EndToEnd : public ::testing::TestWithParam<Path> {
 protected:
  static void SetUpTestSuite() {
    // Listener messages that cross a session are one-way calls, served by the pool.
    ABinderProcess_startThreadPool();
  }

  // The client's view of `service` on the chosen path.
  std::shared_ptr<IAiService> client(const std::shared_ptr<EchoService>& service) {
    switch (GetParam()) {
      case Path::kServedObject:
        return IAiService::fromBinder(service->asBinder());
      case Path::kProxyOverLocalBinder:
        return ndk::SharedRefBase::make<BpAiService>(service->asBinder());
      case Path::kProxyOverSession:
        return IAiService::fromBinder(
            transport_.expose(service->asBinder(), aiservice_test::Transport::kSession));
    }
    return nullptr;
  }

  aiservice_test::TransportHolder transport_;
};

TEST_P(EndToEnd, EveryMethodCarriesItsValuesAndDescriptors) {
  auto service = ndk::SharedRefBase::make<EchoService>();
  std::shared_ptr<IAiService> client = this->client(service);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client.get() == service.get(), GetParam() == Path::kServedObject);
  EXPECT_EQ(client->isRemote(), GetParam() == Path::kProxyOverSession);

  const int before = aiservice_test::quietDescriptorCount();
  aiservice_test::checkEveryMethod(*client, 5);
  EXPECT_EQ(aiservice_test::quietDescriptorCount(), before) << "a descriptor was left open";
}

TEST_P(EndToEnd, ListenerReceivesEveryMessageInOrder) {
  auto service = ndk::SharedRefBase::make<EchoService>();
  std::shared_ptr<IAiService> client = this->client(service);
  ASSERT_NE(client, nullptr);
  aiservice_test::checkListener(*client, 9,
                                GetParam() == Path::kProxyOverSession ? EX_ILLEGAL_STATE : EX_NONE);
  EXPECT_EQ(service->listenerCount(), 0u);
}

std::string pathName(const ::testing::TestParamInfo<Path>& param) { return pathText(param.param); }

INSTANTIATE_TEST_SUITE_P(Paths, EndToEnd,
                         ::testing::Values(Path::kServedObject, Path::kProxyOverLocalBinder,
                                           Path::kProxyOverSession),
                         pathName);

}  // namespace
