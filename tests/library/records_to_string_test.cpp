// The records' text forms: every field by name with its value, nested records inside, strings
// quoted and escaped (valid UTF-8 kept, other bytes as \x), long strings and arrays cut short
// with their length, descriptors as their numbers; and the GoogleTest printer prints exactly that.
#include <aidl/android/hardware/common/NativeHandle.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "aiservice_test_helpers.h"
#include "record_printers.h"

namespace {

using namespace aiservice_test;
using ::aidl::android::hardware::common::NativeHandle;
using ::aidl::vendor::velra::hardware::aiservice::AiConfig;

// Takes ownership of `fd`: the element built from it closes the descriptor when the buffer goes
// away. Each call therefore needs a descriptor of its own, and a caller that passes one must not
// close it or pass it again.
AiBuffer bufferWith(int fd) {
  AiBuffer buffer;
  buffer.nativeHandle.fds.emplace_back(fd);
  buffer.nativeHandle.ints = {544, -1};
  buffer.value1 = 1;
  buffer.value2 = 4;
  return buffer;
}

TEST(RecordsToString, NamesEveryFieldWithItsValue) {
  // A real descriptor, because the buffers below will close what they hold. Its number is known
  // only at run time, so the expected texts are assembled around it.
  const int fd = memfd_create("to_string", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string fdText = std::to_string(fd);
  // These two texts carry the number of `fd` itself, so they fit only `plain`; the duplicates in
  // the model and the tensor have other numbers.
  const std::string handle = "NativeHandle{fds: [" + fdText + "], ints: [544, -1]}";
  const std::string buffer = "AiBuffer{nativeHandle: " + handle + ", value1: 1, value2: 4}";

  AiAllocateInfo info;
  info.value1 = 7;
  info.value2 = -2;
  AiConfig config;
  config.text = "activation=relu";
  AiContext context;
  // `list2` stays empty, so the same case also shows an empty array printed as [].
  context.list1 = {"name", "notify"};
  AiTensorInfo tensorInfo;
  tensorInfo.value1 = 1;
  tensorInfo.value2 = 64;
  tensorInfo.values = {16, 2};
  AiModel model;
  model.value1 = 16;
  model.value2 = 8;
  model.value3 = 1;
  model.config.text = "x";
  // A duplicate, since `plain` takes `fd` itself further down; sharing one number would close it
  // twice.
  model.buffer = bufferWith(dup(fd));
  AiTensor tensor;
  tensor.value1 = 3;
  tensor.tensorInfo.values = {1};
  tensor.buffer = bufferWith(dup(fd));
  // `get()` only reads the number, and the record still owns the descriptor.
  const int modelFd = model.buffer.nativeHandle.fds[0].get();
  const int tensorFd = tensor.buffer.nativeHandle.fds[0].get();
  // Hands over `fd`, so nothing closes it separately. This comes after the `dup` calls, which need
  // it open and still unowned.
  AiBuffer plain = bufferWith(fd);

  // Both columns are finished strings, computed while the array is initialised, so the loop below
  // no longer touches the records.
  const struct {
    std::string actual;
    std::string expected;
  } cases[] = {
      {info.toString(), "AiAllocateInfo{value1: 7, value2: -2}"},
      {plain.toString(), buffer},
      {plain.nativeHandle.toString(), handle},
      {NativeHandle().toString(), "NativeHandle{fds: [], ints: []}"},
      {config.toString(), "AiConfig{text: \"activation=relu\"}"},
      {context.toString(), "AiContext{list1: [\"name\", \"notify\"], list2: []}"},
      {tensorInfo.toString(), "AiTensorInfo{value1: 1, value2: 64, values: [16, 2]}"},
      {model.toString(),
       "AiModel{value1: 16, value2: 8, value3: 1, config: AiConfig{text: \"x\"}, buffer: "
       "AiBuffer{nativeHandle: NativeHandle{fds: [" +
           std::to_string(modelFd) + "], ints: [544, -1]}, value1: 1, value2: 4}}"},
      {tensor.toString(),
       "AiTensor{value1: 3, tensorInfo: AiTensorInfo{value1: 0, value2: 0, values: [1]}, buffer: "
       "AiBuffer{nativeHandle: NativeHandle{fds: [" +
           std::to_string(tensorFd) + "], ints: [544, -1]}, value1: 1, value2: 4}}"},
      // The printer that failure messages use gives the same text.
      {::testing::PrintToString(model), model.toString()},
      {::testing::PrintToString(plain.nativeHandle), handle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(RecordsToString, CutsLongValuesAndEscapesBytes) {
  AiTensorInfo many;
  for (int i = 0; i < 100; ++i) many.values.push_back(i);
  NativeHandle handle;
  for (int i = 0; i < 20; ++i) handle.ints.push_back(i);
  // The library prints a buffer's handle from its fields: the same cuts, and -1 for an empty
  // descriptor.
  AiBuffer buffer;
  // An element made without an argument holds -1 and owns nothing to close.
  for (int i = 0; i < 9; ++i) buffer.nativeHandle.fds.emplace_back();
  for (int i = 0; i < 20; ++i) buffer.nativeHandle.ints.push_back(i);
  AiContext strings;
  // Nine elements are the shortest list that is cut here: "0" to "7" are printed and "8" gives way
  // to the total.
  for (int i = 0; i < 9; ++i) strings.list2.push_back(std::to_string(i));
  AiConfig longText;
  // Of the 4000 bytes the first 64 are printed; the dots and the length follow the closing quote,
  // so they can't be taken for text.
  longText.text = std::string(4000, 'x');
  AiConfig bytes;
  // The pair c3 bc is one valid two-byte UTF-8 character and stays raw in the output, while ff
  // can't occur in UTF-8 and becomes the four characters \xff.
  bytes.text = "q\"b\\\n\t\x01\xc3\xbc\xff";

  const struct {
    std::string actual;
    std::string expected;
  } cases[] = {
      {many.toString(),
       "AiTensorInfo{value1: 0, value2: 0, values: [0, 1, 2, 3, 4, 5, 6, 7, ... (100 in all)]}"},
      {handle.toString(), "NativeHandle{fds: [], ints: [0, 1, 2, 3, 4, 5, 6, 7, ... (20 in all)]}"},
      {buffer.toString(),
       "AiBuffer{nativeHandle: NativeHandle{fds: [-1, -1, -1, -1, -1, -1, -1, -1, ... (9 in all)], "
       "ints: [0, 1, 2, 3, 4, 5, 6, 7, ... (20 in all)]}, value1: 0, value2: 0}"},
      {strings.toString(),
       "AiContext{list1: [], list2: [\"0\", \"1\", \"2\", \"3\", \"4\", \"5\", \"6\", \"7\", ... "
       "(9 in all)]}"},
      {longText.toString(), "AiConfig{text: \"" + std::string(64, 'x') + "\"... (4000 bytes)}"},
      // Quote, backslash, newline, tab, a control byte, valid UTF-8 (kept), an invalid byte.
      {bytes.toString(), "AiConfig{text: \"q\\\"b\\\\\\n\\t\\x01\xc3\xbc\\xff\"}"},
  };
  // The expected text serves as the trace, which tells the unnamed cases apart when one fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

}  // namespace
