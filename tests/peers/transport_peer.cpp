// The second process of the transport tests. Modes:
//   serve NAME          publish a test object under NAME, then serve on the joined pool thread
//   serve-fd FD         serve a test object on the inherited connected socket FD
//   nested-client NAME  without any thread pool: find NAME, pass it an object of ours and have it
//                       call that object back while we wait (exit 0 when the answer is right)
//   register NAME       try to publish NAME: exit 3 when refused, else serve like "serve"
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/session.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "transport_service.h"

using namespace transport_test;

namespace {

int nestedClient(const char* name) {
  AIBinder* service = AServiceManager_waitForService(name);
  if (service == nullptr) return 2;
  AIBinder* local = newObject();
  int32_t answer = 0;
  binder_status_t status = call(
      service, kCallBack,
      [&](AParcel* p) {
        binder_status_t s = AParcel_writeStrongBinder(p, local);
        return s == STATUS_OK ? AParcel_writeInt32(p, 41) : s;
      },
      [&](const AParcel* p) { return AParcel_readInt32(p, &answer); });
  AIBinder_decStrong(local);
  AIBinder_decStrong(service);
  if (status != STATUS_OK) {
    fprintf(stderr, "peer: callback call failed: %d\n", status);
    return 1;
  }
  if (ABinderProcess_isThreadPoolStarted()) return 4;
  return answer == 42 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s serve|serve-fd|nested-client|register ARG\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "nested-client") return nestedClient(argv[2]);
  if (mode == "serve-fd") {
    ABinderProcess_startThreadPool();
    AIBinder* object = newObject();
    const binder_status_t status = binder_host::serveSocket(atoi(argv[2]), object);
    AIBinder_decStrong(object);  // the session holds it
    if (status != STATUS_OK) return 2;
    ABinderProcess_joinThreadPool();
  }
  if (mode == "serve" || mode == "register") {
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    AIBinder* object = newObject();
    if (AServiceManager_addService(object, argv[2]) != EX_NONE) {
      AIBinder_decStrong(object);
      return 3;
    }
    ABinderProcess_startThreadPool();
    ABinderProcess_joinThreadPool();
  }
  return 2;
}
