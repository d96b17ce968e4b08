// The interfaces IAiService and IAiServiceListener and their records as data, for
// `aiservice-client describe` and `aiservice-client call`.
//
// One place holds what the code cannot tell: each method's name, its transaction code constant
// and its argument names (interface_table.cpp), and each record's field names bound to the
// members they name (the Record<> specialisations below). Everything else is derived from the
// library's own declarations: argument, field and return types from the C++ types of the method
// pointers and members, record names from each record's `descriptor`, the records listed from
// the ones the methods reach. interface_table_test.cpp checks the hand-written parts against the
// library: each method pointer sends its code and reaches the method of its name, and each
// record's fields are those its toString() prints, in the same order.
//
// JSON forms (what `call` reads and prints):
//   int, long       a whole number in range; String: a string (UTF-8)
//   T[]             an array of T
//   a record        an object with exactly its fields, each present
//   ParcelFileDescriptor (the fds of a NativeHandle), read as one of
//                   {"file": PATH}                   the file opened read-only
//                   {"file": PATH, "writable": true} the file opened read-write
//                   {"size": N}                      a new memfd of N zero bytes (0 .. 1 GiB),
//                   sealed
//                                                    against shrinking and growing
//                   and printed as {"size": N}, the size of the file it names
//   IAiServiceListener, read as null (a null binder) or {"messages": N, "seconds": S} (both
//                   optional): a listener of this process; after an ok call the client waits
//                   until N messages arrived (default 0) or S seconds passed (default: no
//                   limit), or the service died, and prints the messages received
//
// Everything here runs on the client's main thread, except CollectingListener::onMessage.
#pragma once

#include <aidl/vendor/velra/hardware/aiservice/AiAllocateInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/AiBuffer.h>
#include <aidl/vendor/velra/hardware/aiservice/AiConfig.h>
#include <aidl/vendor/velra/hardware/aiservice/AiContext.h>
#include <aidl/vendor/velra/hardware/aiservice/AiModel.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensor.h>
#include <aidl/vendor/velra/hardware/aiservice/AiTensorInfo.h>
#include <aidl/vendor/velra/hardware/aiservice/BnAiServiceListener.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiService.h>
#include <aidl/vendor/velra/hardware/aiservice/IAiServiceListener.h>
#include <android/binder_auto_utils.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json.h"
#include "json_reader.h"

namespace aiservice_client {

namespace aidl_ai = ::aidl::vendor::velra::hardware::aiservice;
namespace aidl_common = ::aidl::android::hardware::common;

// ---- What a call holds besides its arguments ----------------------------------------------------

// A listener passed in a call: keeps every message it receives, in order. onMessage runs on a
// binder thread; the other members on any thread.
class CollectingListener : public aidl_ai::BnAiServiceListener {
 public:
  ndk::ScopedAStatus onMessage(const std::string& message) override;
  // Blocks until `count` messages have arrived, `seconds` have passed (below 0: no limit) or
  // stopWaiting() was called, whichever is first; then returns the messages received so far.
  std::vector<std::string> await(size_t count, double seconds);
  // Ends await() now (the service died).
  void stopWaiting();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  bool stopped_ = false;
};

struct ListenerRequest {
  std::shared_ptr<CollectingListener> listener;
  int64_t messages = 0;
  double seconds = -1;
};

// What reading the arguments made beyond their values: the listeners, in argument order.
struct CallInputs {
  std::vector<ListenerRequest> listeners;
};

namespace table {

// ---- Descriptions -------------------------------------------------------------------------------

struct FieldDescription {
  std::string name;
  std::string type;
};

struct RecordDescription {
  std::string name;        // "AiModel"
  std::string descriptor;  // "vendor.velra.hardware.aiservice.AiModel"
  std::vector<FieldDescription> fields;
  // The library's toString() of a record with default values.
  std::function<std::string()> defaultText;
};

// "AiModel" from "vendor.velra.hardware.aiservice.AiModel".
std::string shortName(const char* descriptor);

// Adds `record` unless a record of its name is there already; true when it was added.
bool addRecord(std::vector<RecordDescription>* records, RecordDescription record);

// ---- Records: their fields bound to their members -----------------------------------------------

template <typename R, typename T>
struct Field {
  const char* name;
  T R::*member;
};

template <typename R, typename T>
constexpr Field<R, T> field(const char* name, T R::*member) {
  return Field<R, T>{name, member};
}

// Record<R>::fields(): a tuple of Field, in the order of the record's declaration.
template <typename R>
struct Record;

template <>
struct Record<aidl_ai::AiAllocateInfo> {
  using R = aidl_ai::AiAllocateInfo;
  static auto fields() {
    return std::make_tuple(field("value1", &R::value1), field("value2", &R::value2));
  }
};

template <>
struct Record<aidl_common::NativeHandle> {
  using R = aidl_common::NativeHandle;
  static auto fields() { return std::make_tuple(field("fds", &R::fds), field("ints", &R::ints)); }
};

template <>
struct Record<aidl_ai::AiBuffer> {
  using R = aidl_ai::AiBuffer;
  static auto fields() {
    return std::make_tuple(field("nativeHandle", &R::nativeHandle), field("value1", &R::value1),
                           field("value2", &R::value2));
  }
};

template <>
struct Record<aidl_ai::AiConfig> {
  using R = aidl_ai::AiConfig;
  static auto fields() { return std::make_tuple(field("text", &R::text)); }
};

template <>
struct Record<aidl_ai::AiContext> {
  using R = aidl_ai::AiContext;
  static auto fields() {
    return std::make_tuple(field("list1", &R::list1), field("list2", &R::list2));
  }
};

template <>
struct Record<aidl_ai::AiModel> {
  using R = aidl_ai::AiModel;
  static auto fields() {
    return std::make_tuple(field("value1", &R::value1), field("value2", &R::value2),
                           field("value3", &R::value3), field("config", &R::config),
                           field("buffer", &R::buffer));
  }
};

template <>
struct Record<aidl_ai::AiTensorInfo> {
  using R = aidl_ai::AiTensorInfo;
  static auto fields() {
    return std::make_tuple(field("value1", &R::value1), field("value2", &R::value2),
                           field("values", &R::values));
  }
};

template <>
struct Record<aidl_ai::AiTensor> {
  using R = aidl_ai::AiTensor;
  static auto fields() {
    return std::make_tuple(field("value1", &R::value1), field("tensorInfo", &R::tensorInfo),
                           field("buffer", &R::buffer));
  }
};

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(Record<T>::fields())>> : std::true_type {};

// ---- Types: name, JSON in and out, text ---------------------------------------------------------
//
// Type<T>::name()                    the type as the interface declares it ("int", "AiModel[]")
// Type<T>::collect(records)          adds the records T reaches
// Type<T>::read(json, path, out, in) "" or "PATH: what is wrong"
// Type<T>::write(value)              its JSON form
// Type<T>::text(value)               its text form for --verbose (records: their toString())

template <typename T, typename = void>
struct Type;

std::string readInt(const JsonValue& json, const std::string& path, int64_t low, int64_t high,
                    int64_t* out);

template <>
struct Type<int32_t> {
  static std::string name() { return "int"; }
  static void collect(std::vector<RecordDescription>*) {}
  static std::string read(const JsonValue& json, const std::string& path, int32_t* out,
                          CallInputs*) {
    int64_t value = 0;
    std::string problem = readInt(json, path, INT32_MIN, INT32_MAX, &value);
    *out = static_cast<int32_t>(value);
    return problem;
  }
  static Json write(int32_t value) { return Json(value); }
  static std::string text(int32_t value) { return std::to_string(value); }
};

template <>
struct Type<int64_t> {
  static std::string name() { return "long"; }
  static void collect(std::vector<RecordDescription>*) {}
  static std::string read(const JsonValue& json, const std::string& path, int64_t* out,
                          CallInputs*) {
    return readInt(json, path, INT64_MIN, INT64_MAX, out);
  }
  static Json write(int64_t value) { return Json(value); }
  static std::string text(int64_t value) { return std::to_string(value); }
};

template <>
struct Type<std::string> {
  static std::string name() { return "String"; }
  static void collect(std::vector<RecordDescription>*) {}
  static std::string read(const JsonValue& json, const std::string& path, std::string* out,
                          CallInputs*);
  static Json write(const std::string& value) { return Json(value); }
  static std::string text(const std::string& value) { return Json(value).dump(); }
};

template <>
struct Type<ndk::ScopedFileDescriptor> {
  static std::string name() { return "ParcelFileDescriptor"; }
  static void collect(std::vector<RecordDescription>*) {}
  // Opens the file or makes the memfd; the descriptor is owned by *out.
  static std::string read(const JsonValue& json, const std::string& path,
                          ndk::ScopedFileDescriptor* out, CallInputs*);
  static Json write(const ndk::ScopedFileDescriptor& fd);
  static std::string text(const ndk::ScopedFileDescriptor& fd) { return std::to_string(fd.get()); }
};

template <>
struct Type<std::shared_ptr<aidl_ai::IAiServiceListener>> {
  static std::string name() { return "IAiServiceListener"; }
  static void collect(std::vector<RecordDescription>*) {}
  static std::string read(const JsonValue& json, const std::string& path,
                          std::shared_ptr<aidl_ai::IAiServiceListener>* out, CallInputs* inputs);
  static Json write(const std::shared_ptr<aidl_ai::IAiServiceListener>& listener) {
    return listener == nullptr ? Json() : Json("listener");
  }
  static std::string text(const std::shared_ptr<aidl_ai::IAiServiceListener>& listener) {
    return listener == nullptr ? "null" : "listener";
  }
};

template <typename T>
struct Type<std::vector<T>> {
  static std::string name() { return Type<T>::name() + "[]"; }
  static void collect(std::vector<RecordDescription>* records) { Type<T>::collect(records); }
  static std::string read(const JsonValue& json, const std::string& path, std::vector<T>* out,
                          CallInputs* inputs) {
    if (json.kind != JsonValue::Kind::kArray) {
      return path + ": expected an array (" + name() + "), not " + json.kindName();
    }
    out->clear();
    out->resize(json.items.size());
    for (size_t i = 0; i < json.items.size(); ++i) {
      std::string problem =
          Type<T>::read(json.items[i], path + "[" + std::to_string(i) + "]", &(*out)[i], inputs);
      if (!problem.empty()) return problem;
    }
    return std::string();
  }
  static Json write(const std::vector<T>& values) {
    Json out = Json::array();
    for (const T& value : values) out.push(Type<T>::write(value));
    return out;
  }
  static std::string text(const std::vector<T>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
      out += (i == 0 ? "" : ", ") + Type<T>::text(values[i]);
    }
    return out + "]";
  }
};

// Any record with a Record<> specialisation.
template <typename R>
struct Type<R, std::enable_if_t<IsRecord<R>::value>> {
  static std::string name() { return shortName(R::descriptor); }

  static void collect(std::vector<RecordDescription>* records) {
    RecordDescription record;
    record.name = name();
    record.descriptor = R::descriptor;
    std::apply(
        [&](auto... fields) {
          (record.fields.push_back({fields.name, Type<FieldType<decltype(fields)>>::name()}), ...);
        },
        Record<R>::fields());
    record.defaultText = [] { return R().toString(); };
    if (!addRecord(records, std::move(record))) return;
    std::apply([&](auto... fields) { (Type<FieldType<decltype(fields)>>::collect(records), ...); },
               Record<R>::fields());
  }

  static std::string read(const JsonValue& json, const std::string& path, R* out,
                          CallInputs* inputs) {
    if (json.kind != JsonValue::Kind::kObject) {
      return path + ": expected an object (" + name() + "), not " + json.kindName();
    }
    std::string names;
    std::apply(
        [&](auto... fields) {
          ((names += (names.empty() ? "" : ", ") + std::string(fields.name)), ...);
        },
        Record<R>::fields());
    for (const auto& member : json.members) {
      bool known = false;
      std::apply([&](auto... fields) { ((known = known || member.first == fields.name), ...); },
                 Record<R>::fields());
      if (!known) {
        return path + "." + member.first + ": unknown field (" + name() + " has " + names + ")";
      }
    }
    std::string problem;
    std::apply(
        [&](auto... fields) {
          (
              [&](auto f) {
                if (!problem.empty()) return;
                using T = FieldType<decltype(f)>;
                const std::string at = path + "." + f.name;
                const JsonValue* value = json.find(f.name);
                if (value == nullptr) {
                  problem = at + ": missing (" + Type<T>::name() + ")";
                  return;
                }
                problem = Type<T>::read(*value, at, &(out->*(f.member)), inputs);
              }(fields),
              ...);
        },
        Record<R>::fields());
    return problem;
  }

  static Json write(const R& value) {
    Json out = Json::object();
    std::apply(
        [&](auto... fields) {
          ((out[fields.name] = Type<FieldType<decltype(fields)>>::write(value.*(fields.member))),
           ...);
        },
        Record<R>::fields());
    return out;
  }

  static std::string text(const R& value) { return value.toString(); }

 private:
  template <typename F>
  struct MemberOf;
  template <typename Owner, typename T>
  struct MemberOf<Field<Owner, T>> {
    using type = T;
  };
  template <typename F>
  using FieldType = typename MemberOf<F>::type;
};

// ---- Methods ------------------------------------------------------------------------------------

struct ArgumentDescription {
  std::string name;
  std::string type;
  // Every argument of these interfaces is "in": results come back as the return value.
  std::string direction;
};

// One call with its arguments built, ready to be made once. Owns the arguments (and their
// descriptors) and, after invoke, the result.
template <typename Interface>
class PreparedCall {
 public:
  virtual ~PreparedCall() = default;
  // Makes the call on `object` (a proxy, for a remote service). Blocks until the reply.
  virtual ndk::ScopedAStatus invoke(Interface& object) = 0;
  // The arguments as text: "5, AiModel{...}".
  virtual std::string argumentsText() const = 0;
  virtual bool hasResult() const = 0;
  // The result after an ok invoke (null for a method without one).
  virtual Json resultJson() const = 0;
  virtual std::string resultText() const = 0;
};

template <typename Interface>
struct MethodDescription {
  std::string name;
  transaction_code_t code = 0;
  bool oneway = false;
  std::vector<ArgumentDescription> arguments;
  std::string returnType;
  // Builds the arguments from `json`, an object with one member per argument. Null, and
  // *problem set ("model.value1: missing (int)"), when the document does not fit.
  std::function<std::unique_ptr<PreparedCall<Interface>>(const JsonValue& json, CallInputs* inputs,
                                                         std::string* problem)>
      prepare;
  // Adds the records that the arguments and the result reach.
  std::function<void(std::vector<RecordDescription>*)> collectRecords;
};

namespace detail {

struct NoResult {};

template <typename T>
using Value = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T>
constexpr bool kIsResultPointer =
    std::is_pointer_v<T> && !std::is_const_v<std::remove_pointer_t<T>>;

template <typename... P>
constexpr bool lastIsResult() {
  if constexpr (sizeof...(P) == 0) {
    return false;
  } else {
    return kIsResultPointer<std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>>;
  }
}

template <bool kHas, typename Tuple>
struct ResultOf {
  using type = NoResult;
};
template <typename Tuple>
struct ResultOf<true, Tuple> {
  using type = std::remove_pointer_t<std::tuple_element_t<std::tuple_size_v<Tuple> - 1, Tuple>>;
};

template <typename Interface, typename Function, typename Result, typename Inputs, size_t... I>
class Prepared final : public PreparedCall<Interface> {
 public:
  explicit Prepared(Function function) : function_(function) {}

  Inputs inputs;

  ndk::ScopedAStatus invoke(Interface& object) override {
    if constexpr (std::is_same_v<Result, NoResult>) {
      return (object.*function_)(std::get<I>(inputs)...);
    } else {
      return (object.*function_)(std::get<I>(inputs)..., &result_);
    }
  }
  std::string argumentsText() const override {
    std::string out;
    ((out +=
      (I == 0 ? "" : ", ") + Type<std::tuple_element_t<I, Inputs>>::text(std::get<I>(inputs))),
     ...);
    return out;
  }
  bool hasResult() const override { return !std::is_same_v<Result, NoResult>; }
  Json resultJson() const override {
    if constexpr (std::is_same_v<Result, NoResult>) {
      return Json();
    } else {
      return Type<Result>::write(result_);
    }
  }
  std::string resultText() const override {
    if constexpr (std::is_same_v<Result, NoResult>) {
      return std::string();
    } else {
      return Type<Result>::text(result_);
    }
  }

 private:
  Function function_;
  Result result_{};
};

template <typename Interface, typename Function, typename Result, typename Inputs, size_t... I>
MethodDescription<Interface> describe(const char* name, transaction_code_t code, bool oneway,
                                      Function function, const char* const* names,
                                      std::index_sequence<I...>) {
  using Call = Prepared<Interface, Function, Result, Inputs, I...>;
  MethodDescription<Interface> method;
  method.name = name;
  method.code = code;
  method.oneway = oneway;
  (method.arguments.push_back({names[I], Type<std::tuple_element_t<I, Inputs>>::name(), "in"}),
   ...);
  if constexpr (std::is_same_v<Result, NoResult>) {
    method.returnType = "void";
  } else {
    method.returnType = Type<Result>::name();
  }
  const std::vector<std::string> argumentNames(names, names + sizeof...(I));
  const std::string methodName = name;
  method.prepare = [function, argumentNames, methodName](
                       const JsonValue& json, CallInputs* inputs,
                       std::string* problem) -> std::unique_ptr<PreparedCall<Interface>> {
    std::string takes;
    for (const std::string& argument : argumentNames) {
      takes += (takes.empty() ? "" : ", ") + argument;
    }
    if (takes.empty()) takes = "no arguments";
    if (json.kind != JsonValue::Kind::kObject) {
      *problem = std::string("the arguments: expected an object, not ") + json.kindName() + " (" +
                 methodName + " takes " + takes + ")";
      return nullptr;
    }
    for (const auto& member : json.members) {
      bool known = false;
      for (const std::string& argument : argumentNames) known = known || argument == member.first;
      if (!known) {
        *problem = member.first + ": unknown argument (" + methodName + " takes " + takes + ")";
        return nullptr;
      }
    }
    (void)inputs;
    auto call = std::make_unique<Call>(function);
    std::string found;
    (
        [&](auto index) {
          constexpr size_t kIndex = decltype(index)::value;
          if (!found.empty()) return;
          using T = std::tuple_element_t<kIndex, Inputs>;
          const JsonValue* value = json.find(argumentNames[kIndex]);
          if (value == nullptr) {
            found = argumentNames[kIndex] + ": missing (" + Type<T>::name() + ")";
            return;
          }
          found =
              Type<T>::read(*value, argumentNames[kIndex], &std::get<kIndex>(call->inputs), inputs);
        }(std::integral_constant<size_t, I>{}),
        ...);
    if (!found.empty()) {
      *problem = found;
      return nullptr;
    }
    return call;
  };
  method.collectRecords = [](std::vector<RecordDescription>* records) {
    (void)records;
    (Type<std::tuple_element_t<I, Inputs>>::collect(records), ...);
    if constexpr (!std::is_same_v<Result, NoResult>) Type<Result>::collect(records);
  };
  return method;
}

template <typename Interface, typename Function, typename Result, typename All, size_t... I>
MethodDescription<Interface> describeFirst(const char* name, transaction_code_t code, bool oneway,
                                           Function function, const char* const* names,
                                           std::index_sequence<I...> sequence) {
  using Inputs = std::tuple<std::tuple_element_t<I, All>...>;
  return describe<Interface, Function, Result, Inputs>(name, code, oneway, function, names,
                                                       sequence);
}

template <typename Interface, typename... P>
MethodDescription<Interface> method(const char* name, transaction_code_t code, bool oneway,
                                    ndk::ScopedAStatus (Interface::*function)(P...),
                                    const char* const* names) {
  constexpr bool kHasResult = lastIsResult<P...>();
  constexpr size_t kInputs = sizeof...(P) - (kHasResult ? 1 : 0);
  using Result = typename ResultOf<kHasResult, std::tuple<P...>>::type;
  return describeFirst<Interface, decltype(function), Result, std::tuple<Value<P>...>>(
      name, code, oneway, function, names, std::make_index_sequence<kInputs>());
}

}  // namespace detail

// A method with arguments: `names` gives one name per argument, in order.
template <typename Interface, typename... P, size_t N>
MethodDescription<Interface> method(const char* name, transaction_code_t code,
                                    ndk::ScopedAStatus (Interface::*function)(P...),
                                    const char* const (&names)[N], bool oneway = false) {
  static_assert(N == sizeof...(P) - (detail::lastIsResult<P...>() ? 1 : 0),
                "one name for each argument");
  return detail::method(name, code, oneway, function, names);
}

// A method without arguments.
template <typename Interface, typename... P>
MethodDescription<Interface> method(const char* name, transaction_code_t code,
                                    ndk::ScopedAStatus (Interface::*function)(P...)) {
  static_assert(sizeof...(P) - (detail::lastIsResult<P...>() ? 1 : 0) == 0,
                "a method with arguments needs their names");
  return detail::method(name, code, /*oneway=*/false, function, nullptr);
}

}  // namespace table

// The methods of IAiService and of IAiServiceListener, in the order of their transaction codes
// (the interface's own methods, then getInterfaceVersion and getInterfaceHash).
const std::vector<table::MethodDescription<aidl_ai::IAiService>>& serviceMethods();
const std::vector<table::MethodDescription<aidl_ai::IAiServiceListener>>& listenerMethods();
// Every record that the methods of both interfaces reach, by name.
std::vector<table::RecordDescription> interfaceRecords();

}  // namespace aiservice_client
