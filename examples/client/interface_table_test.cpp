// The tables behind `aiservice-client describe` and `call`, checked against the library itself:
// each method entry, called from JSON, reaches the method of its name with the arguments the JSON
// gave and returns its result as JSON; through the library's proxy it sends the transaction code
// the table shows; and each record's fields are the ones the record's own toString() prints.
#include "interface_table.h"

#include <aidl/vendor/velra/hardware/aiservice/BnAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/BpAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/BpAiServiceListener.h>
#include <android/binder_ibinder.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace aiservice_client;
using aidl_ai::AiAllocateInfo;
using aidl_ai::AiBuffer;
using aidl_ai::AiContext;
using aidl_ai::AiModel;
using aidl_ai::AiTensor;
using aidl_ai::AiTensorInfo;
using aidl_ai::IAiService;
using aidl_ai::IAiServiceListener;

// The descriptor numbers in a toString() text replaced by "fd": they differ from run to run.
std::string maskDescriptors(const std::string& text) {
  // Copies the text in pieces: up to and including "fds: [", then the list with each run of digits
  // turned into "fd", then on from the closing bracket. "fds: [5, 12], ints: [64]" becomes "fds:
  // [fd, fd], ints: [64]", so the number of descriptors still shows and the ints stay comparable.
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t start = text.find("fds: [", at);
    if (start == std::string::npos) break;
    const size_t end = text.find(']', start);
    out += text.substr(at, start + 6 - at);
    std::string inside = text.substr(start + 6, end - start - 6);
    for (size_t i = 0; i < inside.size();) {
      if (isdigit(static_cast<unsigned char>(inside[i]))) {
        size_t j = i;
        while (j < inside.size() && isdigit(static_cast<unsigned char>(inside[j]))) ++j;
        inside.replace(i, j - i, "fd");
        i += 2;
      } else {
        ++i;
      }
    }
    out += inside;
    // The closing bracket is not copied yet; it goes out as the first character of the next piece.
    at = end;
  }
  return out + text.substr(at);
}

template <typename Record>
std::string listText(const std::vector<Record>& records) {
  std::string text = "[";
  for (size_t i = 0; i < records.size(); ++i) text += (i == 0 ? "" : ", ") + records[i].toString();
  return text + "]";
}

// Records each call as text made with the library's own toString(), the sizes of the files of
// every descriptor it receives, and answers with fixed results.
class RecordingService : public aidl_ai::BnAiService {
 public:
  // Overwritten by each method this class overrides. The text is built from the C++ parameters in
  // their declared order, so an argument that the table put in the wrong place changes it.
  std::string lastCall;
  // Only grows, in the order the descriptors are visited, so a test that compares it needs a new
  // service.
  std::vector<int64_t> fileSizes;

  // Answers with a real memory file, since a returned descriptor is shown by the size of its file:
  // these 4096 bytes come out as {"size":4096}.
  ndk::ScopedAStatus allocateBuffer(int32_t clientId, const AiAllocateInfo& info,
                                    AiBuffer* result) override {
    lastCall = "allocateBuffer(" + std::to_string(clientId) + ", " + info.toString() + ")";
    ndk::ScopedFileDescriptor memory(memfd_create("recording", MFD_CLOEXEC));
    // Also catches a failed memfd_create, as ftruncate on descriptor -1 fails; `memory` closes the
    // file on this early return.
    if (ftruncate(memory.get(), 4096) != 0) return ndk::ScopedAStatus::fromStatus(STATUS_NO_MEMORY);
    result->nativeHandle.fds.push_back(std::move(memory));
    result->nativeHandle.ints = {4096};
    result->value1 = 3;
    result->value2 = 1;
    return ndk::ScopedAStatus::ok();
  }
  // The result is 2^53 + 1, which a double would round to 9007199254740992, so the last digit
  // shows whether a long was taken through a double.
  ndk::ScopedAStatus create(int32_t clientId, const AiContext& context, int64_t* result) override {
    lastCall = "create(" + std::to_string(clientId) + ", " + context.toString() + ")";
    *result = 9007199254740993;  // not exact in a double
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus getInputTensorsInfo(int64_t handle,
                                         std::vector<AiTensorInfo>* result) override {
    lastCall = "getInputTensorsInfo(" + std::to_string(handle) + ")";
    AiTensorInfo info;
    info.value1 = 1;
    info.value2 = 64;
    info.values = {16};
    result->push_back(info);
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus getOutputTensorsInfo(int64_t handle,
                                          std::vector<AiTensorInfo>* result) override {
    lastCall = "getOutputTensorsInfo(" + std::to_string(handle) + ")";
    result->clear();
    return ndk::ScopedAStatus::ok();
  }
  // The quotes inside the version text show whether a string result is escaped when it is turned
  // into JSON.
  ndk::ScopedAStatus getVersion(std::string* result) override {
    lastCall = "getVersion()";
    *result = "recording \"1\"";
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus loadModel(int64_t handle, const AiModel& model, int32_t* result) override {
    lastCall = "loadModel(" + std::to_string(handle) + ", " + model.toString() + ")";
    sizes(model.buffer);
    *result = 0;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus registerListener(
      int32_t clientId, const std::shared_ptr<IAiServiceListener>& listener) override {
    lastCall = "registerListener(" + std::to_string(clientId) + ", " +
               (listener == nullptr ? "null" : "listener") + ")";
    // The callback runs before this method returns, so its message is already collected when the
    // test awaits it; a failed callback becomes the status of the call.
    if (listener != nullptr) return listener->onMessage("hello " + std::to_string(clientId));
    return ndk::ScopedAStatus::ok();
  }
  // A negative result, unlike the 0 of the other int methods here, so that a lost sign or a fixed
  // 0 would show.
  ndk::ScopedAStatus release(int64_t handle, int32_t* result) override {
    lastCall = "release(" + std::to_string(handle) + ")";
    *result = -5;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus releaseBuffer(int32_t clientId, const AiBuffer& buffer,
                                   int32_t* result) override {
    lastCall = "releaseBuffer(" + std::to_string(clientId) + ", " + buffer.toString() + ")";
    sizes(buffer);
    *result = 0;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus run(int64_t handle, const std::vector<AiTensor>& inputs,
                         const std::vector<AiTensor>& outputs, int32_t* result) override {
    lastCall =
        "run(" + std::to_string(handle) + ", " + listText(inputs) + ", " + listText(outputs) + ")";
    // Inputs are visited first, then outputs: one input and two outputs with one 64-byte file
    // apiece give {64, 64, 64}.
    for (const AiTensor& tensor : inputs) sizes(tensor.buffer);
    for (const AiTensor& tensor : outputs) sizes(tensor.buffer);
    *result = 0;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus unloadModel(int64_t handle, int32_t* result) override {
    lastCall = "unloadModel(" + std::to_string(handle) + ")";
    *result = 0;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus unregisterListener(int32_t clientId) override {
    lastCall = "unregisterListener(" + std::to_string(clientId) + ")";
    // Fails on purpose: code 12 has to come back from invoke(), which shows that the method's own
    // status is handed on.
    return ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(12, "none");
  }

 private:
  // fstat works on the received descriptor itself, without a path and without moving its read
  // position. The buffer keeps its descriptors, so nothing is closed here.
  void sizes(const AiBuffer& buffer) {
    for (const auto& fd : buffer.nativeHandle.fds) {
      struct stat info {};
      // A descriptor that fstat refuses is kept as -1, so the list still has one entry per
      // descriptor.
      fileSizes.push_back(fstat(fd.get(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1);
    }
  }
};

// A small file of 3 bytes for {"file": PATH}.
class InterfaceTable : public ::testing::Test {
 protected:
  // mkstemp writes the name it chose over the six X characters, so it needs the string's own
  // writable characters. A failed assertion here keeps the test body from running.
  void SetUp() override {
    std::string path = ::testing::TempDir() + "interface_table_test.XXXXXX";
    const int fd = mkstemp(&path[0]);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    file_ = path;
  }
  void TearDown() override { unlink(file_.c_str()); }

  // `text` with FILE replaced by the path of the small file.
  std::string withFile(std::string text) const {
    // Replaces the first FILE only, so a case can name the file once.
    const size_t at = text.find("FILE");
    if (at != std::string::npos) text.replace(at, 4, file_);
    return text;
  }

  std::string file_;
};

// One row of expectations, looked up by method name. The pointers own nothing, so they must point
// at literals or at strings that outlive the row.
struct MethodCase {
  const char* method;
  const char* signature;  // as describe shows it
  const char* arguments;  // JSON
  const char* call;       // as RecordingService saw it ("" for the ones BnAiService answers)
  const char* result;     // JSON ("" for a method without a result)
  std::vector<int64_t> fileSizes;
};

// Not valid JSON until tensor() has put a number in place of OFFSET.
const char kTensor[] =
    R"({"value1": OFFSET, "tensorInfo": {"value1": 1, "value2": 16, "values": [4]},)"
    R"( "buffer": {"nativeHandle": {"fds": [{"size": 64}], "ints": [64]}, "value1": 2, "value2": 3}})";

std::string tensor(int offset) {
  std::string text = kTensor;
  text.replace(text.find("OFFSET"), 6, std::to_string(offset));
  return text;
}

// What toString() prints for tensor(offset) once maskDescriptors() has run, hence the "fd". A
// change to kTensor needs the same change here.
std::string tensorText(int offset) {
  return "AiTensor{value1: " + std::to_string(offset) +
         ", tensorInfo: AiTensorInfo{value1: 1, value2: 16, values: [4]}, buffer: "
         "AiBuffer{nativeHandle: NativeHandle{fds: [fd], ints: [64]}, value1: 2, value2: 3}}";
}

std::vector<MethodCase> methodCases() {
  // Static, because the rows returned below keep only c_str() pointers to these strings; as plain
  // locals they would be gone when the caller reads them.
  static const std::string runArguments = R"({"handle": 5, "inputs": [)" + tensor(0) +
                                          R"(], "outputs": [)" + tensor(16) + ", " + tensor(32) +
                                          "]}";
  static const std::string runCall =
      "run(5, [" + tensorText(0) + "], [" + tensorText(16) + ", " + tensorText(32) + "])";
  // Several rows use edge values: -2147483648 for an int, 9223372036854775807 and
  // -9223372036854775808 for longs. In create and releaseBuffer the JSON members stand in another
  // order than the parameters or fields, so they must be matched by name. In loadModel {"size":
  // 40} and the 3-byte file give {40, 3}, in descriptor order.
  return {
      {"allocateBuffer",
       "AiBuffer allocateBuffer(in int clientId, in AiAllocateInfo allocateInfo)",
       R"({"clientId": 7, "allocateInfo": {"value1": 11, "value2": -12}})",
       "allocateBuffer(7, AiAllocateInfo{value1: 11, value2: -12})",
       R"({"nativeHandle":{"fds":[{"size":4096}],"ints":[4096]},"value1":3,"value2":1})",
       {}},
      {"create",
       "long create(in int clientId, in AiContext context)",
       R"({"context": {"list1": ["name", "\u00e9"], "list2": ["x\n", ""]}, "clientId": -2147483648})",
       "create(-2147483648, AiContext{list1: [\"name\", \"\xc3\xa9\"], list2: [\"x\\n\", \"\"]})",
       "9007199254740993",
       {}},
      {"getInputTensorsInfo",
       "AiTensorInfo[] getInputTensorsInfo(in long handle)",
       R"({"handle": 9223372036854775807})",
       "getInputTensorsInfo(9223372036854775807)",
       R"([{"value1":1,"value2":64,"values":[16]}])",
       {}},
      {"getOutputTensorsInfo",
       "AiTensorInfo[] getOutputTensorsInfo(in long handle)",
       R"({"handle": -9223372036854775808})",
       "getOutputTensorsInfo(-9223372036854775808)",
       "[]",
       {}},
      {"getVersion", "String getVersion()", "{}", "getVersion()", R"("recording \"1\"")", {}},
      {"loadModel",
       "int loadModel(in long handle, in AiModel model)",
       R"({"handle": 5, "model": {"value1": 4, "value2": 2, "value3": 1,)"
       R"( "config": {"text": "activation=none"}, "buffer": {"nativeHandle":)"
       R"( {"fds": [{"size": 40}, {"file": "FILE"}], "ints": [40]}, "value1": 0, "value2": 4}}})",
       "loadModel(5, AiModel{value1: 4, value2: 2, value3: 1, config: AiConfig{text: "
       "\"activation=none\"}, buffer: AiBuffer{nativeHandle: NativeHandle{fds: [fd, fd], "
       "ints: [40]}, value1: 0, value2: 4}})",
       "0",
       {40, 3}},
      {"registerListener",
       "void registerListener(in int clientId, in IAiServiceListener listener)",
       R"({"clientId": 3, "listener": {"messages": 1}})",
       "registerListener(3, listener)",
       "",
       {}},
      {"release", "int release(in long handle)", R"({"handle": 1})", "release(1)", "-5", {}},
      {"releaseBuffer",
       "int releaseBuffer(in int clientId, in AiBuffer buffer)",
       R"({"clientId": 2, "buffer": {"value2": 1, "value1": 9, "nativeHandle":)"
       R"( {"ints": [], "fds": [{"file": "FILE", "writable": true}]}}})",
       "releaseBuffer(2, AiBuffer{nativeHandle: NativeHandle{fds: [fd], ints: []}, value1: 9, "
       "value2: 1})",
       "0",
       {3}},
      {"run",
       "int run(in long handle, in AiTensor[] inputs, in AiTensor[] outputs)",
       runArguments.c_str(),
       runCall.c_str(),
       "0",
       {64, 64, 64}},
      {"unloadModel",
       "int unloadModel(in long handle)",
       R"({"handle": 5})",
       "unloadModel(5)",
       "0",
       {}},
      {"unregisterListener",
       "void unregisterListener(in int clientId)",
       R"({"clientId": 4})",
       "unregisterListener(4)",
       "",
       {}},
      {"getInterfaceVersion", "int getInterfaceVersion()", "{}", "", "1", {}},
      {"getInterfaceHash",
       "String getInterfaceHash()",
       "{}",
       "",
       "\"c83d3e14690c87bcd8924f6f34af62f97c2f1032\"",
       {}},
  };
}

// Joins the table's separate parts into one comparable declaration: no arguments gives "String
// getVersion()", and "oneway " stands in front only when the flag is set.
template <typename Interface>
std::string signature(const table::MethodDescription<Interface>& method) {
  std::string arguments;
  for (const auto& argument : method.arguments) {
    arguments += (arguments.empty() ? "" : ", ") + argument.direction + " " + argument.type + " " +
                 argument.name;
  }
  return (method.oneway ? "oneway " : "") + method.returnType + " " + method.name + "(" +
         arguments + ")";
}

// Follows a call through its stages: parse the JSON, let the table entry prepare a call from it,
// invoke that on a service, then read status and result. The service is used directly, without a
// proxy, so no transaction stands between the table and the recorded arguments.
TEST_F(InterfaceTable, EachMethodReachesItsNamesakeWithTheArgumentsGiven) {
  const std::vector<MethodCase> cases = methodCases();
  // Compares the counts first, so a method added to the table cannot go untested.
  ASSERT_EQ(serviceMethods().size(), cases.size()) << "a method without a case here";
  for (const auto& method : serviceMethods()) {
    SCOPED_TRACE(method.name);
    const MethodCase* c = nullptr;
    for (const MethodCase& candidate : cases) {
      if (method.name == candidate.method) c = &candidate;
    }
    ASSERT_NE(c, nullptr) << "no case for this method";
    EXPECT_EQ(signature(method), c->signature);
    EXPECT_FALSE(method.oneway);

    JsonValue json;
    ASSERT_EQ(parseJson(withFile(c->arguments), &json), "");
    // Declared before `call`, so it is destroyed after it; it also keeps the listener that is read
    // at the end of the loop.
    CallInputs inputs;
    std::string problem;
    auto call = method.prepare(json, &inputs, &problem);
    ASSERT_NE(call, nullptr) << problem;
    // A new service for each method, since fileSizes would otherwise carry over, as would lastCall
    // for the methods that record nothing.
    auto service = ndk::SharedRefBase::make<RecordingService>();
    const ndk::ScopedAStatus status = call->invoke(*service);
    EXPECT_EQ(maskDescriptors(service->lastCall), c->call);
    EXPECT_EQ(service->fileSizes, c->fileSizes);
    if (method.name == "unregisterListener") {
      EXPECT_EQ(status.getServiceSpecificError(), 12);
    } else {
      EXPECT_TRUE(status.isOk()) << status.getDescription();
    }
    // An empty expected text stands for a void method, which must report that it has no result
    // instead of giving null.
    EXPECT_EQ(call->hasResult(), *c->result != '\0');
    if (call->hasResult()) {
      EXPECT_EQ(call->resultJson().dump(), c->result);
    }
    if (method.name == "registerListener") {
      ASSERT_EQ(inputs.listeners.size(), 1u);
      EXPECT_EQ(inputs.listeners[0].messages, 1);
      // Returns at once, since the service sent the message during invoke(). With -1 there is no
      // time limit, so a message that never came would block here. The 3 is the clientId of the
      // row.
      EXPECT_EQ(inputs.listeners[0].listener->await(1, -1), std::vector<std::string>{"hello 3"});
    }
  }
}

// Records the transaction codes that a proxy sends; answers none of them.
struct CodeRecorder {
  std::vector<transaction_code_t> codes;
};

// The pointer given to AIBinder_new becomes the binder's user data as it is, which is how
// onTransact finds its recorder.
void* onCreate(void* args) { return args; }
// Frees nothing: the recorder is a local of expectCodesSent, declared before the binder and so
// destroyed after it.
void onDestroy(void*) {}
// Notes the code before refusing the call; the refusal does not matter, as expectCodesSent ignores
// the status.
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel*, AParcel*) {
  static_cast<CodeRecorder*>(AIBinder_getUserData(binder))->codes.push_back(code);
  return STATUS_UNKNOWN_TRANSACTION;
}

template <typename Interface, typename Proxy>
void expectCodesSent(const std::vector<table::MethodDescription<Interface>>& methods,
                     const std::vector<std::pair<std::string, std::string>>& arguments,
                     const std::string& file) {
  // Defined under the interface's own descriptor, so that the binder presents itself to the proxy
  // as that interface. The proxy is then built directly around it, and calls go out as
  // transactions although the binder lives in this process.
  AIBinder_Class* clazz =
      AIBinder_Class_define(Interface::descriptor, onCreate, onDestroy, onTransact);
  ASSERT_NE(clazz, nullptr);
  CodeRecorder recorder;
  ndk::SpAIBinder binder(AIBinder_new(clazz, &recorder));
  auto proxy = ndk::SharedRefBase::make<Proxy>(binder);
  for (const auto& method : methods) {
    SCOPED_TRACE(method.name);
    // Stays empty when `arguments` has no entry for the method; parseJson then fails at byte 0 and
    // the assertion below stops the loop.
    std::string text;
    for (const auto& entry : arguments) {
      if (entry.first == method.name) text = entry.second;
    }
    const size_t at = text.find("FILE");
    if (at != std::string::npos) text.replace(at, 4, file);
    JsonValue json;
    ASSERT_EQ(parseJson(text, &json), "") << "no arguments for this method";
    CallInputs inputs;
    std::string problem;
    auto call = method.prepare(json, &inputs, &problem);
    ASSERT_NE(call, nullptr) << problem;
    recorder.codes.clear();
    (void)call->invoke(*proxy);
    // Compared as a whole list, so a call that sends nothing or sends twice fails as well as one
    // with a wrong code.
    EXPECT_EQ(recorder.codes, std::vector<transaction_code_t>{method.code});
  }
}

TEST_F(InterfaceTable, EachMethodSendsTheCodeItShows) {
  std::vector<std::pair<std::string, std::string>> arguments;
  // The arguments are copied into strings, since the rows last only as long as this loop.
  for (const MethodCase& c : methodCases()) arguments.emplace_back(c.method, c.arguments);
  expectCodesSent<IAiService, aidl_ai::BpAiService>(serviceMethods(), arguments, file_);

  std::vector<std::string> signatures;
  for (const auto& method : listenerMethods()) signatures.push_back(signature(method));
  EXPECT_EQ(signatures,
            (std::vector<std::string>{"oneway void onMessage(in String message)",
                                      "int getInterfaceVersion()", "String getInterfaceHash()"}));
  expectCodesSent<IAiServiceListener, aidl_ai::BpAiServiceListener>(
      listenerMethods(),
      {{"onMessage", R"({"message": "hi"})"},
       {"getInterfaceVersion", "{}"},
       {"getInterfaceHash", "{}"}},
      file_);
}

// The field names that a toString() text shows at its top level, in order:
// "AiModel{value1: 0, config: AiConfig{text: \"\"}}" gives value1, config.
std::vector<std::string> topLevelFields(const std::string& text, std::string* name) {
  // Walks the text once, with `depth` counting the brackets opened inside the record and `quoted`
  // marking string values. In the example above, `current` collects "value1" and is stored at the
  // colon, collects "0" and is dropped at the comma, then collects "config". The fields of
  // AiConfig lie at depth 1 and are passed over.
  std::vector<std::string> fields;
  const size_t open = text.find('{');
  *name = text.substr(0, open);
  int depth = 0;
  bool quoted = false;
  std::string current;
  for (size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Skips the escaped character, so that the quote in \" does not end the string.
      if (c == '\\') ++i;
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (depth == 0 && c == ':') {
      fields.push_back(current);
      current.clear();
    } else if (depth == 0 && c == ',') {
      current.clear();
    } else if (depth == 0 && c != ' ') {
      current.push_back(c);
    }
  }
  return fields;
}

// Compares the table's field list with the text that a default record prints. The lists are
// compared in order, so a renamed, missing or moved field fails.
TEST(InterfaceRecords, FieldsAreThoseToStringPrints) {
  std::vector<std::string> names;
  for (const table::RecordDescription& record : interfaceRecords()) {
    SCOPED_TRACE(record.name);
    names.push_back(record.name);
    std::string printedName;
    const std::vector<std::string> printed = topLevelFields(record.defaultText(), &printedName);
    EXPECT_EQ(printedName, record.name);
    EXPECT_EQ(table::shortName(record.descriptor.c_str()), record.name);
    std::vector<std::string> fields;
    for (const auto& field : record.fields) fields.push_back(field.name);
    EXPECT_EQ(fields, printed) << record.defaultText();
  }
  // Every record of the library is reached from the methods.
  EXPECT_EQ(names,
            (std::vector<std::string>{"AiAllocateInfo", "AiBuffer", "AiConfig", "AiContext",
                                      "AiModel", "AiTensor", "AiTensorInfo", "NativeHandle"}));
}

}  // namespace

namespace {

// The listener that `call` passes: the wait after the call ends at the count, at the time limit,
// or when the service dies (stopWaiting, from the death recipient's thread).
TEST(CollectingListener, WaitEndsAtTheCountTheTimeOrTheServicesDeath) {
  auto listener = ndk::SharedRefBase::make<CollectingListener>();
  ASSERT_TRUE(listener->onMessage("one").isOk());
  ASSERT_TRUE(listener->onMessage("two").isOk());
  EXPECT_EQ(listener->await(2, -1), (std::vector<std::string>{"one", "two"}));
  // The count is a minimum, not a maximum: 0 is met at once and still returns both messages. It
  // also shows that the await before it removed nothing.
  EXPECT_EQ(listener->await(0, -1).size(), 2u);
  // Fewer than asked within the time: what arrived.
  EXPECT_EQ(listener->await(3, 0.01), (std::vector<std::string>{"one", "two"}));
  // No time limit: only the service's death ends it, whichever comes first.
  std::thread death([&] { listener->stopWaiting(); });
  // If the thread runs first, the listener has to remember the stop; otherwise stopWaiting() has
  // to wake this wait.
  EXPECT_EQ(listener->await(3, -1).size(), 2u);
  // The thread uses `listener` by reference, so it has to finish before the test returns.
  death.join();
}

}  // namespace
