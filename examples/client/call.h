// `aiservice-client call METHOD JSON`: any method of IAiService called by name, its arguments
// built from JSON and its reply printed as JSON, through the tables of interface_table.h.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "client_support.h"
#include "program_cli.h"
#include "interface_table.h"
#include "json.h"

namespace aiservice_client {

// What `call` was given, and the call built from it.
struct CallRequest {
  std::string method;
  std::string arguments = "{}";

  const table::MethodDescription<aidl_ai::IAiService>* description = nullptr;
  CallInputs inputs;
  std::unique_ptr<table::PreparedCall<aidl_ai::IAiService>> call;
};

// The subcommand with its own arguments; the common options are the caller's to add, with
// kCallHelp opening the help footer.
CLI::App* setupCall(aiservice_example::CommandLine* cli, CallRequest* request);
aiservice_example::HelpText callHelp();

// Finds the method and builds its arguments from the JSON (opening the files and making the
// memfds it names). kExitOk, or kExitUsage with *problem set ("loadModel: model.value1: missing
// (int)") for an unknown method, a document that does not fit, a file that cannot be opened or
// a memfd that cannot be made.
int prepareCall(CallRequest* request, std::string* problem);

// Makes the prepared call and fills *document: "method", "status", "return" (after an ok status,
// for a method with a result) and, for a listener passed in the call, its "messages". Returns
// kExitOk, or the exit status of the failure (reportFailure's for a status that is not ok).
int commandCall(const Target& target, CallRequest* request, Json* document);

}  // namespace aiservice_client
