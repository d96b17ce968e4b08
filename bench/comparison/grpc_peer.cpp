// The gRPC reference service: the synchronous counterpart of the benchmark service, answering
// GetVersion, Run and RunBulk on a Unix socket until its standard input closes.
//
// Usage: compare_grpc_peer SOCKET_PATH. Prints "ready" once it serves. Message size limits are
// lifted on this end (the client lifts its own), so bulk calls of 64 MiB tensors go through.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <memory>
#include <string>

#include "aiservice_compare.grpc.pb.h"
#include "compare_support.h"

namespace {

using aiservice_compare::AiServiceCompare;

class ReferenceService final : public AiServiceCompare::Service {
 public:
  grpc::Status GetVersion(grpc::ServerContext*, const aiservice_compare::VersionRequest*,
                          aiservice_compare::VersionReply* reply) override {
    reply->set_version(compare::kVersionText);
    return grpc::Status::OK;
  }

  grpc::Status Run(grpc::ServerContext*, const aiservice_compare::RunRequest* request,
                   aiservice_compare::RunReply* reply) override {
    reply->set_result(request->inputs_size() == 0 ? -1 : 0);
    return grpc::Status::OK;
  }

  // Answers with as many output bytes as the output tensor's buffer announces, copied from a
  // buffer made once per size: what a service that produced its output in place would still
  // have to copy into the reply.
  grpc::Status RunBulk(grpc::ServerContext*, const aiservice_compare::BulkRunRequest* request,
                       aiservice_compare::BulkRunReply* reply) override {
    int32_t size = request->output().buffer().value1();
    if (size < 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "negative size");
    thread_local std::string output;
    if (output.size() != static_cast<size_t>(size)) output.assign(static_cast<size_t>(size), 'o');
    reply->set_output_data(output);
    reply->set_result(request->input_data().empty() ? -1 : 0);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  ReferenceService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) compare::die("gRPC server did not start", false);
  std::printf("ready\n");
  std::fflush(stdout);
  compare::exitWhenStdinCloses();
}
