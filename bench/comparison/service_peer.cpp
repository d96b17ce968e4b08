// The benchmark service in a process of its own: publishes BenchService in the registry given by
// BINDER_HOST_DIR and serves it on the binder thread pool until its standard input closes.
//
// Usage: compare_service_peer [THREADS]. THREADS (default 8) bounds the thread pool, so that the
// scaling benchmarks with up to 8 clients find a thread for each. Prints "ready" once published.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/session.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_service.h"

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 8;
  if (threads == 0) threads = 8;
  ABinderProcess_setThreadPoolMaxThreadCount(threads);
  auto service = ndk::SharedRefBase::make<compare::BenchService>();
  binder_exception_t published =
      AServiceManager_addService(service->asBinder().get(), compare::kServiceInstance);
  if (published != EX_NONE) compare::die("addService failed", false);
  // Clients that offer shared-memory rings get them (the others keep the socket alone).
  binder_host::setSharedMemoryRings(1);
  ABinderProcess_startThreadPool();
  std::printf("ready\n");
  std::fflush(stdout);
  compare::exitWhenStdinCloses();
}
