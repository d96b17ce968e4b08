/*
 * Builds one protobuf message per object up front from plain content structs, then serializes or
 * parses on demand. The two factories fill an Impl and set its flag, which encode and decode read
 * to pick the message they work on. The held message does not change after that: encode writes it
 * out, and decode uses it only as the yardstick for a freshly parsed one.
 */
#include "proto_reference.h"

#include "aiservice_compare.pb.h"

namespace compare {

namespace {

void fillTensor(const TensorContent& content, aiservice_compare::Tensor* tensor) {
  tensor->set_value1(content.value1);
  aiservice_compare::TensorInfo* info = tensor->mutable_tensor_info();
  info->set_value1(content.infoValue1);
  info->set_value2(content.infoValue2);
  for (int32_t dim : content.dims) info->add_values(dim);
  aiservice_compare::Buffer* buffer = tensor->mutable_buffer();
  // The handle message is created inside the loop, so with no ints it stays unset, while the
  // buffer itself is present either way.
  for (int32_t value : content.handleInts) buffer->mutable_native_handle()->add_ints(value);
  buffer->set_value1(content.bufferValue1);
  buffer->set_value2(content.bufferValue2);
}

}  // namespace

struct ProtoRecords::Impl {
  bool isModel = false;
  aiservice_compare::TensorArray array;
  aiservice_compare::Model model;
};

ProtoRecords::ProtoRecords(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr can only delete Impl where the type is complete.
ProtoRecords::~ProtoRecords() = default;

std::unique_ptr<ProtoRecords> ProtoRecords::tensorArray(size_t count,
                                                        const TensorContent& content) {
  auto impl = std::make_unique<Impl>();
  for (size_t i = 0; i < count; ++i) fillTensor(content, impl->array.add_tensors());
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<ProtoRecords>(new ProtoRecords(std::move(impl)));
}

std::unique_ptr<ProtoRecords> ProtoRecords::model(const ModelContent& content) {
  auto impl = std::make_unique<Impl>();
  impl->isModel = true;
  aiservice_compare::Model& model = impl->model;
  model.set_value1(content.value1);
  model.set_value2(content.value2);
  model.set_value3(content.value3);
  model.mutable_config()->set_text(content.configText);
  for (int32_t value : content.handleInts)
    model.mutable_buffer()->mutable_native_handle()->add_ints(value);
  model.mutable_buffer()->set_value1(content.bufferValue1);
  model.mutable_buffer()->set_value2(content.bufferValue2);
  return std::unique_ptr<ProtoRecords>(new ProtoRecords(std::move(impl)));
}

bool ProtoRecords::encode(std::string& out) const {
  return impl_->isModel ? impl_->model.SerializeToString(&out)
                        : impl_->array.SerializeToString(&out);
}

bool ProtoRecords::decode(const std::string& bytes) const {
  if (impl_->isModel) {
    aiservice_compare::Model model;
    // A model has no tensor count to compare, so value3 alone is checked after parsing.
    return model.ParseFromString(bytes) && model.value3() == impl_->model.value3();
  }
  aiservice_compare::TensorArray array;
  return array.ParseFromString(bytes) && array.tensors_size() == impl_->array.tensors_size();
}

}  // namespace compare
