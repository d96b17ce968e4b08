// FakeAiService: an IAiService with the reference service's behaviour, run in this process, for
// unit tests of client code that need real answers without a service process or a registry.
//
//   aiservice_testing::FakeAiService fake;
//   codeUnderTest(*fake.service());                // the same calls as to a remote service
//   EXPECT_EQ(fake.handles(), 0u);                 // and the client gave everything back
//
// It is aiservice-reference-service's own implementation (one dense layer on float32 tensors in
// memfd buffers; codes, limits and field meanings in examples/reference-service/README.md), called
// directly: no parcels, so a record's descriptors are the caller's own and are not duplicated on
// the way. Everything it holds belongs to this process and is never reclaimed until the fake is
// destroyed. Thread-safe as the reference service is: any method from any thread.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>

#include <cstddef>
#include <memory>
#include <string>

namespace aiservice_example {
class ReferenceService;
}

namespace aiservice_testing {

class FakeAiService {
 public:
  FakeAiService();
  // Sends "service stopping" to the listeners that are still registered, as the service does
  // when it stops.
  ~FakeAiService();
  FakeAiService(const FakeAiService&) = delete;
  FakeAiService& operator=(const FakeAiService&) = delete;

  // The service, to hand to the code under test. It has a binder of its own (asBinder()), so
  // code that passes it on in a record or a call works too.
  std::shared_ptr<::aidl::vendor::velra::hardware::aiservice::IAiService> service() const;

  // What the service holds now: handles (with or without a model), buffers and listeners.
  size_t handles() const;
  size_t buffers() const;
  size_t listeners() const;
  // The service's dump: version, counters, and every handle, buffer and listener.
  std::string dump() const;

 private:
  std::shared_ptr<aiservice_example::ReferenceService> service_;
};

}  // namespace aiservice_testing
