// A client process for the process-scaling benchmarks: connects to one of the services, warms
// up, prints "ready", then for each line "go COUNT" on its standard input makes COUNT getVersion
// calls and prints the nanoseconds they took. Ends at end of input.
//
// Usage:
//   compare_load_client ours                                 (registry from BINDER_HOST_DIR)
//   compare_load_client floor SOCKET REQUEST_BYTES REPLY_BYTES
//   compare_load_client grpc SOCKET                          (when built with gRPC)
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <android/binder_manager.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "compare_support.h"
#if BINDER_HOST_COMPARE_GRPC
#include "grpc_reference.h"
#endif

namespace {

namespace ai = ::aidl::vendor::velra::hardware::aiservice;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: compare_load_client ours | floor SOCKET REQUEST_BYTES REPLY_BYTES | grpc "
               "SOCKET\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string mode = argv[1];
  std::function<bool()> call;

  std::shared_ptr<ai::IAiService> service;
  std::unique_ptr<compare::FloorClient> floor;
#if BINDER_HOST_COMPARE_GRPC
  std::unique_ptr<compare::GrpcChannel> channel;
  std::unique_ptr<compare::GrpcClient> grpcClient;
#endif
  if (mode == "ours" && argc == 2) {
    service = ai::IAiService::fromBinder(
        ndk::SpAIBinder(AServiceManager_waitForService(compare::kServiceInstance)));
    if (!service) compare::die("service not found", false);
    call = [&service] {
      std::string version;
      return service->getVersion(&version).isOk() && version == compare::kVersionText;
    };
  } else if (mode == "floor" && argc == 5) {
    floor = std::make_unique<compare::FloorClient>(
        argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
        static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    call = [&floor] { return floor->roundTrip(); };
#if BINDER_HOST_COMPARE_GRPC
  } else if (mode == "grpc" && argc == 3) {
    channel = std::make_unique<compare::GrpcChannel>(argv[2]);
    grpcClient = std::make_unique<compare::GrpcClient>(*channel);
    call = [&grpcClient] { return grpcClient->getVersion(); };
#endif
  } else {
    usage();
  }

  for (int i = 0; i < 100; ++i) {
    if (!call()) compare::die("warm-up call failed", false);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("go ", 0) != 0) compare::die("unexpected command: " + line, false);
    long count = std::strtol(line.c_str() + 3, nullptr, 10);
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
      if (!call()) compare::die("call failed", false);
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    std::fflush(stdout);
  }
  return 0;
}
