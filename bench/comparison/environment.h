// The surroundings of one run of the comparison benchmarks: a scratch directory that is also the
// service registry (BINDER_HOST_DIR), an idle timeout long enough that no session of the run ends
// mid-run (BINDER_HOST_IDLE_TIMEOUT_MS), and the peer processes, each started on first use and
// ended by tearDownEnvironment().
//
// setUpEnvironment() must run before anything touches the binder platform, so that this process
// and every peer it starts use the scratch registry. The accessors may be called from any thread.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>

#include <sys/types.h>

#include <memory>
#include <string>

namespace compare {

void setUpEnvironment();
void tearDownEnvironment();

// The scratch directory; removed by tearDownEnvironment().
const std::string& scratchDirectory();

// The path of one of the helper programs built beside the benchmark.
std::string programPath(const std::string& name);

// The process id of a peer program started by the accessors below, or -1 when it has not been
// started.
pid_t peerPid(const std::string& program);

// The socket of the floor peer (floor_peer.cpp).
const std::string& floorSocketPath();

#if BINDER_HOST_COMPARE_GRPC
// The socket of the gRPC reference peer (grpc_peer.cpp).
const std::string& grpcSocketPath();
#endif

// A proxy of the benchmark service served by service_peer.cpp in a process of its own; every
// call returns the same proxy.
std::shared_ptr<::aidl::vendor::velra::hardware::aiservice::IAiService> remoteService();

}  // namespace compare
