// Protobuf encodings of the benchmark records, for the marshalling comparison. The messages are
// built from the same TensorContent and ModelContent as the parcel records, so both sides encode
// the same values (descriptors excepted: the marshalling records carry none).
//
// The protobuf types stay inside proto_reference.cpp, so that benchmark units need not include
// generated code. One object per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "compare_support.h"

namespace compare {

class ProtoRecords {
 public:
  // An array message of `count` tensors, or the model message when `model` is true.
  static std::unique_ptr<ProtoRecords> tensorArray(size_t count, const TensorContent& content);
  static std::unique_ptr<ProtoRecords> model(const ModelContent& content);
  ~ProtoRecords();

  // Serializes the message into `out`, whose capacity is reused from call to call; false on
  // failure.
  bool encode(std::string& out) const;
  // Parses `bytes` into a fresh message, as a receiver would; false when they do not parse or
  // hold a different number of elements than this message.
  bool decode(const std::string& bytes) const;

 private:
  struct Impl;
  explicit ProtoRecords(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace compare
