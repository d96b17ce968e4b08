/*
 * Makes blocking calls to the reference service over a Unix socket and checks each reply. A client
 * takes its stub from the channel; the prepare functions fill request messages kept in the client,
 * and the run functions send those messages unchanged, so a timed call pays for encoding but not
 * for building the request. Call prepareRun before run and prepareBulk before runBulk: the service
 * answers a request without inputs or input data with -1, which the client reports as false.
 */
#include "grpc_reference.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "aiservice_compare.grpc.pb.h"

namespace compare {

namespace {

void fillTensor(const TensorContent& content, size_t fds, aiservice_compare::Tensor* tensor) {
  tensor->set_value1(content.value1);
  aiservice_compare::TensorInfo* info = tensor->mutable_tensor_info();
  info->set_value1(content.infoValue1);
  info->set_value2(content.infoValue2);
  for (int32_t dim : content.dims) info->add_values(dim);
  aiservice_compare::Buffer* buffer = tensor->mutable_buffer();
  // The descriptors are plain numbers, 100 and 101 for two of them; nothing is opened or passed
  // over the socket. With no fds and no handleInts the native handle is never touched and stays
  // absent from the message.
  for (size_t i = 0; i < fds; ++i)
    buffer->mutable_native_handle()->add_fds(static_cast<int32_t>(100 + i));
  for (int32_t value : content.handleInts) buffer->mutable_native_handle()->add_ints(value);
  buffer->set_value1(content.bufferValue1);
  buffer->set_value2(content.bufferValue2);
}

}  // namespace

struct GrpcChannel::Impl {
  std::shared_ptr<grpc::Channel> channel;
};

GrpcChannel::GrpcChannel(const std::string& socketPath) : impl_(std::make_unique<Impl>()) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  impl_->channel =
      grpc::CreateCustomChannel("unix:" + socketPath, grpc::InsecureChannelCredentials(), args);
  // A gRPC channel connects lazily, so waiting here keeps connection set-up out of the first call.
  if (!impl_->channel->WaitForConnected(std::chrono::system_clock::now() +
                                        std::chrono::seconds(5))) {
    die("gRPC channel to " + socketPath + " did not connect", false);
  }
}

GrpcChannel::~GrpcChannel() = default;

struct GrpcClient::Impl {
  std::unique_ptr<aiservice_compare::AiServiceCompare::Stub> stub;
  aiservice_compare::VersionRequest versionRequest;
  aiservice_compare::RunRequest runRequest;
  aiservice_compare::BulkRunRequest bulkRequest;
  size_t bulkBytes = 0;
};

GrpcClient::GrpcClient(const GrpcChannel& channel) : impl_(std::make_unique<Impl>()) {
  impl_->stub = aiservice_compare::AiServiceCompare::NewStub(channel.impl_->channel);
}

GrpcClient::~GrpcClient() = default;

bool GrpcClient::getVersion() {
  // A ClientContext serves one call only, so every call makes its own.
  grpc::ClientContext context;
  aiservice_compare::VersionReply reply;
  grpc::Status status = impl_->stub->GetVersion(&context, impl_->versionRequest, &reply);
  return status.ok() && reply.version() == kVersionText;
}

void GrpcClient::prepareRun(size_t inputs, size_t outputs, size_t fdsPerTensor) {
  TensorContent content;
  // Clearing first keeps a repeated prepare from appending its tensors to the earlier ones.
  impl_->runRequest.Clear();
  impl_->runRequest.set_handle(42);
  for (size_t i = 0; i < inputs; ++i)
    fillTensor(content, fdsPerTensor, impl_->runRequest.add_inputs());
  for (size_t i = 0; i < outputs; ++i)
    fillTensor(content, fdsPerTensor, impl_->runRequest.add_outputs());
}

bool GrpcClient::run() {
  grpc::ClientContext context;
  aiservice_compare::RunReply reply;
  grpc::Status status = impl_->stub->Run(&context, impl_->runRequest, &reply);
  return status.ok() && reply.result() == 0;
}

void GrpcClient::prepareBulk(size_t bytes) {
  TensorContent content;
  // The service sizes its reply from the output buffer's value1, so bytes must fit in an int32: 64
  // MiB is 67,108,864 and fits.
  content.bufferValue1 = static_cast<int32_t>(bytes);
  impl_->bulkRequest.Clear();
  impl_->bulkRequest.set_handle(42);
  fillTensor(content, 1, impl_->bulkRequest.mutable_input());
  fillTensor(content, 1, impl_->bulkRequest.mutable_output());
  impl_->bulkRequest.set_input_data(std::string(bytes, 'i'));
  impl_->bulkBytes = bytes;
}

bool GrpcClient::runBulk() {
  grpc::ClientContext context;
  aiservice_compare::BulkRunReply reply;
  grpc::Status status = impl_->stub->RunBulk(&context, impl_->bulkRequest, &reply);
  // The size check catches a reply that succeeded but carried fewer or more bytes than prepareBulk
  // asked for.
  return status.ok() && reply.result() == 0 && reply.output_data().size() == impl_->bulkBytes;
}

}  // namespace compare
