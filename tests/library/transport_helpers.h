// How a test binder reaches the code under test: as the local binder itself, or as the remote
// binder that the other end of an in-process session pair reads, so that every transaction goes
// through the socket transport as it would between two processes.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <binder_host/session.h>

namespace aiservice_test {

enum class Transport { kLocal, kSession };

inline ::testing::internal::ParamGenerator<Transport> allTransports() {
  return ::testing::Values(Transport::kLocal, Transport::kSession);
}

inline const char* transportText(Transport transport) {
  return transport == Transport::kLocal ? "Local" : "Session";
}

// The case's name in test names, and its value in googletest's messages.
inline std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return transportText(info.param);
}
inline void PrintTo(Transport transport, std::ostream* out) { *out << transportText(transport); }

// Remembers the remote binders of the session pairs it made, so that their sessions can be ended.
// The pairs themselves live as long as their remote binders are referenced.
class TransportHolder {
 public:
  // `binder` itself for kLocal; for kSession the remote binder that stands for it across a new
  // in-process session pair. Fails the test when the pair cannot be made.
  ndk::SpAIBinder expose(ndk::SpAIBinder binder, Transport transport) {
    if (transport == Transport::kLocal) return binder;
    ndk::SpAIBinder remote(binder_host::makeSessionPair(binder.get()));
    EXPECT_NE(remote.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(remote.get()));
    remotes_.push_back(remote);
    return remote;
  }

  // Ends every session made so far, as if its connection had broken; their remote binders are
  // dead afterwards.
  void endSessions() {
    for (const ndk::SpAIBinder& remote : remotes_) binder_host::endSessionOf(remote.get());
  }

 private:
  std::vector<ndk::SpAIBinder> remotes_;
};

}  // namespace aiservice_test
