/*
 * Describes the binder interface from the client's own tables, so no connection to the service is
 * made. setupDescribe registers the command and its flag, and commandDescribe does the work once
 * the command line has been parsed. It fills the caller's JSON document first, whatever the flag
 * says, and then either returns or prints the same tables as text. Two templates render an
 * interface, one as JSON and one as text, so a field added to one output has to be added to the
 * other by hand.
 */
#include "describe.h"

#include <cstdio>
#include <string>

#include "client_support.h"
#include "interface_table.h"

namespace aiservice_client {

namespace {

// Interface is deduced from the element type of `methods`, which ties the name, version and hash
// to the same interface as the method list.
template <typename Interface>
Json interfaceJson(const std::vector<table::MethodDescription<Interface>>& methods) {
  Json out = Json::object();
  out["name"] = table::shortName(Interface::descriptor);
  out["descriptor"] = Interface::descriptor;
  out["version"] = static_cast<int>(Interface::version);
  out["hash"] = Interface::hash;
  Json list = Json::array();
  for (const auto& method : methods) {
    Json entry = Json::object();
    entry["name"] = method.name;
    entry["code"] = static_cast<int64_t>(method.code);
    entry["oneway"] = method.oneway;
    // Created even for a method without arguments, so the "arguments" key is present in each
    // entry.
    Json arguments = Json::array();
    for (const auto& argument : method.arguments) {
      Json a = Json::object();
      a["name"] = argument.name;
      a["type"] = argument.type;
      a["direction"] = argument.direction;
      arguments.push(std::move(a));
    }
    entry["arguments"] = std::move(arguments);
    entry["returnType"] = method.returnType;
    list.push(std::move(entry));
  }
  out["methods"] = std::move(list);
  return out;
}

template <typename Interface>
void printInterface(const std::vector<table::MethodDescription<Interface>>& methods) {
  printf("interface %s (version %d, hash %s)\n", Interface::descriptor,
         static_cast<int>(Interface::version), Interface::hash.c_str());
  for (const auto& method : methods) {
    std::string arguments;
    for (const auto& argument : method.arguments) {
      // The separator goes before each argument but the first: (in, int, a) and (in, String, b)
      // give "in int a, in String b".
      arguments += (arguments.empty() ? "" : ", ") + argument.direction + " " + argument.type +
                   " " + argument.name;
    }
    // The cast makes the code match %u, and the width of 8 right-aligns the codes in a column.
    printf("  %8u  %s%s %s(%s)\n", static_cast<unsigned>(method.code),
           method.oneway ? "oneway " : "", method.returnType.c_str(), method.name.c_str(),
           arguments.c_str());
  }
}

}  // namespace

CLI::App* setupDescribe(aiservice_example::CommandLine* cli, bool* json) {
  CLI::App* command = cli->addCommand(
      "describe", "the interface: methods, transaction codes, arguments, record fields");
  // CLI11 keeps a reference to *json and writes it during parsing, so the bool must outlive the
  // parse.
  command->add_flag("--json", *json, "print one JSON document on stdout instead of text");
  aiservice_example::CommandLine::setHelp(
      command,
      {"Prints IAiService and IAiServiceListener as this client knows them (no service is\n"
       "needed): each method's transaction code, arguments (direction, type, name), return\n"
       "type and whether it is one-way, then every record the methods use with its fields.\n"
       "These are the names and shapes that 'call' reads and prints as JSON.",
       {{"aiservice-client describe", "the interface as text"},
        {"aiservice-client describe --json | python3 -m json.tool", "the same as JSON"}},
       ""});
  return command;
}

int commandDescribe(bool json, Json* document) {
  const std::vector<table::RecordDescription> records = interfaceRecords();
  Json interfaces = Json::array();
  interfaces.push(interfaceJson(serviceMethods()));
  interfaces.push(interfaceJson(listenerMethods()));
  (*document)["interfaces"] = std::move(interfaces);
  Json list = Json::array();
  for (const auto& record : records) {
    Json entry = Json::object();
    entry["name"] = record.name;
    entry["descriptor"] = record.descriptor;
    Json fields = Json::array();
    for (const auto& field : record.fields) {
      Json f = Json::object();
      f["name"] = field.name;
      f["type"] = field.type;
      fields.push(std::move(f));
    }
    entry["fields"] = std::move(fields);
    list.push(std::move(entry));
  }
  (*document)["records"] = std::move(list);
  // Nothing is printed here in JSON mode; the filled document is left to the caller, which keeps
  // the text below out of it.
  if (json) return kExitOk;

  printInterface(serviceMethods());
  printf("\n");
  printInterface(listenerMethods());
  for (const auto& record : records) {
    printf("\nparcelable %s (%s)\n", record.name.c_str(), record.descriptor.c_str());
    for (const auto& field : record.fields) {
      printf("  %s %s\n", field.type.c_str(), field.name.c_str());
    }
  }
  return kExitOk;
}

}  // namespace aiservice_client
