/*
 * Turns a method name and a JSON document into a call on the service, and the reply into another
 * JSON document. The command line fills a CallRequest; prepareCall must then succeed before
 * commandCall, because it sets the description and the prepared call that commandCall
 * dereferences. Preparation does not contact the service, so mistakes in the arguments are
 * reported before any connection is made. Listeners named in the arguments live in the request's
 * inputs, which the death callback also uses while commandCall waits for messages.
 */
#include "call.h"

#include <android/binder_ibinder.h>
#include <android/binder_process.h>

#include <cstdio>
#include <string>

#include "dense_protocol.h"

namespace aiservice_client {

using aidl_ai::IAiService;

aiservice_example::HelpText callHelp() {
  return {
      "Calls METHOD of the service with the arguments in JSON, an object with one member per\n"
      "argument (names and types: 'aiservice-client describe'), and prints the reply as one JSON\n"
      "document on stdout: the status and, when it is ok, the return value. Records are objects\n"
      "with all their fields; a descriptor (the fds of a NativeHandle) is {\"file\": PATH} (opened\n"
      "read-only; add \"writable\": true for read-write) or {\"size\": BYTES} (a new memfd of that\n"
      "many zero bytes, sealed against shrinking and growing), and is printed as {\"size\": BYTES};\n"
      "a listener is null or {\"messages\": N, \"seconds\": S}: a listener of this process, whose\n"
      "messages are awaited after the call (until N arrived or S seconds passed) and printed.\n"
      "JSON - reads the arguments from stdin (one argument holds at most 128 KiB).\n"
      "A status that is not ok is printed too, and gives the exit status below (1: refused,\n"
      "4: transport failure). A wrong or missing argument or field is a bad command line (2),\n"
      "named in the message. Each call is made from a new process: the reference service gives\n"
      "handles and buffers to the process that made them, and reclaims them when it exits.\n"
      "Client ids are arguments in the JSON: --client-id does not apply to call.",
      {{"aiservice-client call getVersion", "the service's version text"},
       {"aiservice-client call create '{\"clientId\": 1, \"context\": {\"list1\": [], "
        "\"list2\": []}}'",
        "a handle for client 1"},
       {"aiservice-client call registerListener '{\"clientId\": 1, \"listener\": "
        "{\"messages\": 1}}'",
        "register, then print the first message"}},
      ""};
}

// The option targets are members of *request, so the request must stay in place until the command
// line has been parsed. Only the method is required; without arguments the member's initial "{}"
// remains.
CLI::App* setupCall(aiservice_example::CommandLine* cli, CallRequest* request) {
  CLI::App* command =
      cli->addCommand("call", "call any method by name, arguments and reply as JSON");
  aiservice_example::addText(command, "method", &request->method, "the method (see 'describe')",
                             "METHOD")
      ->required();
  aiservice_example::addText(command, "arguments", &request->arguments,
                             "the arguments as a JSON object, or - to read them from stdin",
                             "JSON", aiservice_example::Shown("{}, for a method without any"));
  return command;
}

int prepareCall(CallRequest* request, std::string* problem) {
  std::string names;
  // The loop runs on after a match because names collects the whole table for the error below. The
  // entry's address is kept in the request, so the table behind serviceMethods() has to outlive
  // the request.
  for (const auto& method : serviceMethods()) {
    if (method.name == request->method) request->description = &method;
    names += (names.empty() ? "" : ", ") + method.name;
  }
  // Still null means that no table entry has the requested name; names then tells the user what
  // can be called instead.
  if (request->description == nullptr) {
    *problem = "unknown method '" + request->method + "'; IAiService has " + names;
    return kExitUsage;
  }
  if (request->arguments == "-") {
    // From stdin: a document of any size (one argument is limited to 128 KiB).
    request->arguments.clear();
    // Reads in 64 KiB pieces and appends only the n bytes each fread delivered, so a short last
    // piece adds nothing stale and bytes of value zero are kept.
    char chunk[65536];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), stdin)) > 0) request->arguments.append(chunk, n);
    // fread returns 0 both at the end of the input and on an error. Without this test, a read that
    // broke off would pass on a truncated document.
    if (ferror(stdin)) {
      *problem = request->method + ": cannot read the arguments from stdin";
      return kExitUsage;
    }
  }
  JsonValue json;
  // parseJson answers with an empty string on success, otherwise with the reason, which is put
  // after the method's name.
  if (std::string bad = parseJson(request->arguments, &json); !bad.empty()) {
    *problem = request->method + ": the arguments are not JSON: " + bad;
    return kExitUsage;
  }
  std::string bad;
  // Builds the typed arguments and records what they need in request->inputs, such as the
  // listeners commandCall waits on. A null result means the document did not fit, with the reason
  // in bad.
  request->call = request->description->prepare(json, &request->inputs, &bad);
  if (request->call == nullptr) {
    *problem = request->method + ": " + bad;
    return kExitUsage;
  }
  return kExitOk;
}

namespace {

// Returns nullptr for a code not listed here, so the JSON reply has no invented name; statusJson
// prints the number beside it in either case.
const char* exceptionName(binder_exception_t exception) {
  switch (exception) {
    case EX_NONE:
      return "EX_NONE";
    case EX_SECURITY:
      return "EX_SECURITY";
    case EX_BAD_PARCELABLE:
      return "EX_BAD_PARCELABLE";
    case EX_ILLEGAL_ARGUMENT:
      return "EX_ILLEGAL_ARGUMENT";
    case EX_NULL_POINTER:
      return "EX_NULL_POINTER";
    case EX_ILLEGAL_STATE:
      return "EX_ILLEGAL_STATE";
    case EX_NETWORK_MAIN_THREAD:
      return "EX_NETWORK_MAIN_THREAD";
    case EX_UNSUPPORTED_OPERATION:
      return "EX_UNSUPPORTED_OPERATION";
    case EX_SERVICE_SPECIFIC:
      return "EX_SERVICE_SPECIFIC";
    case EX_PARCELABLE:
      return "EX_PARCELABLE";
    case EX_TRANSACTION_FAILED:
      return "EX_TRANSACTION_FAILED";
    default:
      return nullptr;
  }
}

// Names binder transport statuses, with the same nullptr convention as exceptionName. The strings
// are literals, so callers need not copy or free them.
const char* transportName(binder_status_t status) {
  switch (status) {
    case STATUS_OK:
      return "STATUS_OK";
    case STATUS_UNKNOWN_ERROR:
      return "STATUS_UNKNOWN_ERROR";
    case STATUS_NO_MEMORY:
      return "STATUS_NO_MEMORY";
    case STATUS_INVALID_OPERATION:
      return "STATUS_INVALID_OPERATION";
    case STATUS_BAD_VALUE:
      return "STATUS_BAD_VALUE";
    case STATUS_BAD_TYPE:
      return "STATUS_BAD_TYPE";
    case STATUS_NAME_NOT_FOUND:
      return "STATUS_NAME_NOT_FOUND";
    case STATUS_PERMISSION_DENIED:
      return "STATUS_PERMISSION_DENIED";
    case STATUS_NO_INIT:
      return "STATUS_NO_INIT";
    case STATUS_ALREADY_EXISTS:
      return "STATUS_ALREADY_EXISTS";
    case STATUS_DEAD_OBJECT:
      return "STATUS_DEAD_OBJECT";
    case STATUS_FAILED_TRANSACTION:
      return "STATUS_FAILED_TRANSACTION";
    case STATUS_BAD_INDEX:
      return "STATUS_BAD_INDEX";
    case STATUS_NOT_ENOUGH_DATA:
      return "STATUS_NOT_ENOUGH_DATA";
    case STATUS_WOULD_BLOCK:
      return "STATUS_WOULD_BLOCK";
    case STATUS_TIMED_OUT:
      return "STATUS_TIMED_OUT";
    case STATUS_UNKNOWN_TRANSACTION:
      return "STATUS_UNKNOWN_TRANSACTION";
    case STATUS_FDS_NOT_ALLOWED:
      return "STATUS_FDS_NOT_ALLOWED";
    case STATUS_UNEXPECTED_NULL:
      return "STATUS_UNEXPECTED_NULL";
    default:
      return nullptr;
  }
}

// Keeps the member present in the document when a code has no name: it then holds an empty Json
// value instead of text, and no null pointer is turned into a string.
Json nameOrNull(const char* name) { return name == nullptr ? Json() : Json(name); }

// {"ok", "exception", "exceptionCode"} and, by exception: the transport status, or the
// service-specific code (and its name in the reference service's table), and the message.
Json statusJson(const ndk::ScopedAStatus& status) {
  Json out = Json::object();
  const binder_exception_t exception = status.getExceptionCode();
  out["ok"] = status.isOk();
  out["exception"] = nameOrNull(exceptionName(exception));
  out["exceptionCode"] = static_cast<int>(exception);
  // The transport status and the service-specific code belong to different exceptions. Printing
  // each only with its own exception keeps a reader from taking a meaningless value for an answer.
  if (exception == EX_TRANSACTION_FAILED) {
    out["transportStatus"] = static_cast<int>(status.getStatus());
    out["transportStatusName"] = nameOrNull(transportName(status.getStatus()));
  } else if (exception == EX_SERVICE_SPECIFIC) {
    out["serviceSpecificError"] = static_cast<int>(status.getServiceSpecificError());
    out["errorName"] =
        nameOrNull(aiservice_example::serviceErrorName(status.getServiceSpecificError()));
  }
  if (!status.isOk()) out["message"] = status.getMessage();
  return out;
}

// Runs on a binder thread when the service's process goes away. The cookie is the CallInputs given
// to AIBinder_linkToDeath, so it must stay alive while the link exists; stopWaiting ends the waits
// that commandCall is in or is about to start.
void onServiceDied(void* cookie) {
  for (ListenerRequest& request : static_cast<CallInputs*>(cookie)->listeners) {
    request.listener->stopWaiting();
  }
}

}  // namespace

// Requires a request that prepareCall accepted. The document is filled step by step, so after a
// failure it still holds what was known by then: the service and method names, and the status if
// the call was made.
int commandCall(const Target& target, CallRequest* request, Json* document) {
  const std::string& name = request->description->name;
  Json& out = *document;
  out["service"] = target.name();
  out["method"] = name;
  Connection connection;
  // A failed connect has already printed its own message, so the exit status is just passed on.
  if (int rc = connect(target, &connection); rc != kExitOk) return rc;
  // Declared outside the block below so that the link lasts through the call and the wait for
  // messages. Destroying the recipient unlinks it, which happens before connection is destroyed.
  ndk::ScopedAIBinder_DeathRecipient recipient;
  if (!request->inputs.listeners.empty()) {
    // The service's messages arrive on binder threads; its death ends the wait for them.
    ABinderProcess_startThreadPool();
    recipient = ndk::ScopedAIBinder_DeathRecipient(AIBinder_DeathRecipient_new(onServiceDied));
    // Linked before the call is made, so a death during the call or during the wait is noticed.
    // Linking fails when the service is already dead, and then there is nothing to call.
    if (AIBinder_linkToDeath(connection.binder.get(), recipient.get(), &request->inputs) !=
        STATUS_OK) {
      error("the service died before the call");
      return kExitServiceDied;
    }
  }
  const ndk::ScopedAStatus status = request->call->invoke(*connection.service);
  // Stored before the status is tested, so a refusal appears in the document as well as in the
  // exit status.
  out["status"] = statusJson(status);
  if (!status.isOk()) {
    verboseLine(name + "(" + request->call->argumentsText() +
                ") failed: " + status.getDescription());
    return reportFailure(name, status);
  }
  verboseLine(name + "(" + request->call->argumentsText() + ")" +
              (request->call->hasResult() ? " -> " + request->call->resultText() : ""));
  if (request->call->hasResult()) out["return"] = request->call->resultJson();
  for (const ListenerRequest& listener : request->inputs.listeners) {
    Json messages = Json::array();
    // Waits only after an ok status. Messages may arrive on pool threads before invoke has
    // returned; await then collects them, up to the requested count or time.
    for (const std::string& message :
         listener.listener->await(static_cast<size_t>(listener.messages), listener.seconds)) {
      messages.push(message);
    }
    out["messages"] = std::move(messages);
  }
  return kExitOk;
}

}  // namespace aiservice_client
