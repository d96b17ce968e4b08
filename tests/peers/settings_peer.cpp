// A peer for the settings tests: a fresh process reads the BINDER_HOST_ variables of the
// environment it was started with.
//
//   report        prints every setting in force, one line each:
//                 "setting NAME VALUE SOURCE IGNORED", tab-separated (IGNORED "-" when
//                 nothing was)
//   busy CALLS    keeps a session pair of this process busy with CALLS two-way calls, then
//                 prints "poll_us=N polls=M": the polling cap in force and the polls made
#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <binder_host/limits.h>
#include <binder_host/session.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../platform/binder_ndk/src/base/settings.h"
#include "../../platform/binder_ndk/src/busy_poll.h"
#include "transport_service.h"

namespace {

int report() {
  for (const binder_host::SettingReport& row : binder_host::settingsInForce()) {
    std::printf("setting\t%s\t%s\t%s\t%s\n", row.name.c_str(), row.value.c_str(),
                row.source.c_str(), row.ignored.empty() ? "-" : row.ignored.c_str());
  }
  return 0;
}

int busy(int calls) {
  AIBinder* object = transport_test::newObject();
  AIBinder* remote = binder_host::makeSessionPair(object);
  AIBinder_decStrong(object);
  if (remote == nullptr) return 3;
  for (int i = 0; i < calls; ++i) {
    int32_t sum = 0;
    if (transport_test::add(remote, i, 1, &sum) != STATUS_OK || sum != i + 1) return 4;
  }
  AIBinder_decStrong(remote);
  namespace internal = binder_host::internal;
  std::printf("poll_us=%llu polls=%llu\n",
              static_cast<unsigned long long>(internal::setting(internal::Setting::kPollUs)),
              static_cast<unsigned long long>(internal::BusyPoll::pollsMade()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "report" && argc == 2) return report();
  if (command == "busy" && argc == 3) return busy(std::atoi(argv[2]));
  return 2;
}
