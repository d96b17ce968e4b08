// `aiservice-client describe`: the interfaces IAiService and IAiServiceListener, their methods
// (transaction code, arguments, return type, one-way or not) and the records they use, from the
// tables of interface_table.h. Needs no service.
#pragma once

#include <CLI/CLI.hpp>

#include "json.h"
#include "program_cli.h"

namespace aiservice_client {

// The subcommand and its --json flag.
CLI::App* setupDescribe(aiservice_example::CommandLine* cli, bool* json);

// Prints the description as text unless `json`, and fills *document with it. kExitOk.
int commandDescribe(bool json, Json* document);

}  // namespace aiservice_client
