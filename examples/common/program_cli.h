// The command line of the installed programs (aiservice-client, aiservice-reference-service,
// binder-host, aiservice-conformance), in one style:
//
// - help: `PROGRAM --help`, `PROGRAM help [COMMAND]` and `PROGRAM COMMAND --help` print on
//   stdout (status 0) the usage, the options with plain type words (NUMBER, SECONDS, PATH,
//   TEXT...), their ranges and defaults, and a footer with details and examples;
// - usage errors: two lines on stderr, `PROGRAM: what is wrong` and a hint where the help is
//   (`Run 'PROGRAM help COMMAND' for usage.`), status 2; no time or level, they are not log
//   lines. The message says what is wrong with the value ("'abc' is not a number", "5000 is out
//   of range 1..4096") and lists unexpected arguments in the order they were given.
//
// A program without commands takes `help` as --help and hints at `PROGRAM --help`. The fifth
// installed program, tools/aiservice-trace (Python), follows the same style with argparse.
//
// Options are added through the helpers below (addNumber, addSeconds, addChoice, addText), which
// check the value with these messages and write the help line, instead of CLI11's own
// validators, whose type notes ("INT:INT in [1 - 4096]") mean little to a user.
#pragma once

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "log_line.h"

namespace aiservice_example {

inline constexpr int kUsageExitStatus = 2;

// "1..4096", "0..3600"; numbers without trailing zeros.
inline std::string numberText(double value) {
  char text[64];
  snprintf(text, sizeof(text), "%.15g", value);
  return text;
}

// What the help line of an option says after its description: "(1..4096, default 16)".
inline std::string helpNote(const std::string& range, const std::string& defaultText) {
  if (range.empty() && defaultText.empty()) return std::string();
  std::string note = " (" + range;
  if (!defaultText.empty()) note += (range.empty() ? "default " : ", default ") + defaultText;
  return note + ")";
}

// Parses a whole number in base 10 (no octal or hexadecimal surprises). False when `text` is not
// one or does not fit in T; `notWhole` set when it is a number, only not a whole one.
template <typename T>
bool parseWhole(const std::string& text, T* value, bool* notWhole) {
  static_assert(std::is_integral<T>::value, "whole numbers only");
  *notWhole = false;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  bool parsed = false;
  if (std::is_signed<T>::value) {
    const long long v = strtoll(begin, &end, 10);
    parsed = end != begin && *end == '\0' && errno == 0 &&
             v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
             v <= static_cast<long long>(std::numeric_limits<T>::max());
    if (parsed) *value = static_cast<T>(v);
  } else {
    // strtoull takes "-1" as a large number: a minus sign is refused first.
    const bool negative = text.find('-') != std::string::npos;
    const unsigned long long v = strtoull(begin, &end, 10);
    parsed = !negative && end != begin && *end == '\0' && errno == 0 &&
             v <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
    if (parsed) *value = static_cast<T>(v);
  }
  if (!parsed && !text.empty()) {
    char* realEnd = nullptr;
    const double real = strtod(begin, &realEnd);
    *notWhole =
        realEnd != begin && *realEnd == '\0' && std::isfinite(real) && std::floor(real) != real;
  }
  return parsed;
}

// Parses a finite number ("1.5", "2e-3"); false for anything else (also "nan", "inf").
inline bool parseReal(const std::string& text, double* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = strtod(begin, &end);
  if (end == begin || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Whole numbers from `low` to `high`. The text is rewritten in plain decimal, so that CLI11's
// own conversion reads the number checked here.
template <typename T>
CLI::Validator wholeNumberIn(T low, T high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        T value{};
        bool notWhole = false;
        if (!parseWhole(text, &value, &notWhole)) {
          // A whole number too large for the type (or below 0 for an unsigned one) is out of
          // range, not "not a number".
          double real = 0;
          if (!notWhole && parseReal(text, &real)) {
            return text + " is out of range " + std::to_string(low) + ".." + std::to_string(high);
          }
          return "'" + text + "' is not a " + (notWhole ? "whole number" : "number");
        }
        if (value < low || value > high) {
          return text + " is out of range " + std::to_string(low) + ".." + std::to_string(high);
        }
        text = std::to_string(value);
        return std::string();
      },
      std::string());
}

// Numbers from `low` (or more than `low`, when `lowOpen`) to `high`.
inline std::string realRangeText(double low, double high, bool lowOpen) {
  return lowOpen ? "more than " + numberText(low) + ", at most " + numberText(high)
                 : numberText(low) + ".." + numberText(high);
}

inline CLI::Validator realNumberIn(double low, double high, bool lowOpen,
                                   const std::string& otherwise = std::string()) {
  return CLI::Validator(
      [low, high, lowOpen, otherwise](std::string& text) -> std::string {
        double value = 0;
        if (!parseReal(text, &value)) return "'" + text + "' is not a number";
        if (value > high || value < low || (lowOpen && value == low)) {
          const std::string range = realRangeText(low, high, lowOpen);
          return text + " is out of range " + (lowOpen ? "(" + range + ")" : range) + otherwise;
        }
        return std::string();
      },
      std::string());
}

inline std::string joined(const std::vector<std::string>& words, const std::string& between) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : between) + words[i];
  return text;
}

inline CLI::Validator oneOf(const std::vector<std::string>& choices) {
  return CLI::Validator(
      [choices](std::string& text) -> std::string {
        for (const std::string& choice : choices) {
          if (text == choice) return std::string();
        }
        return "'" + text + "' is not one of " + joined(choices, ", ");
      },
      std::string());
}

// A check of a text value: "" when it is acceptable, else what is wrong.
inline CLI::Validator textCheck(std::function<std::string(const std::string&)> check) {
  return CLI::Validator([check](std::string& text) { return check(text); }, std::string());
}

// ---- options ------------------------------------------------------------------------------------

// The default shown in the help: the option's value at set-up time unless told otherwise ("" for
// none).
struct Shown {
  Shown() = default;
  Shown(const char* shown) : given(true), text(shown) {}  // NOLINT: implicit by design
  Shown(std::string value) : given(true), text(std::move(value)) {}
  bool given = false;
  std::string text;
};

template <typename T>
std::string valueText(const T& value) {
  if constexpr (std::is_floating_point<T>::value) {
    return numberText(static_cast<double>(value));
  } else {
    return std::to_string(value);
  }
}

// A whole number from `low` to `high`; `word` names it in the help (NUMBER, COUNT...).
template <typename T>
CLI::Option* addNumber(CLI::App* app, const std::string& name, T* value,
                       const std::string& description, T low, T high, Shown shown = Shown(),
                       const std::string& word = "NUMBER") {
  const std::string defaultText = shown.given ? shown.text : valueText(*value);
  return app
      ->add_option(
          name, *value,
          description + helpNote(std::to_string(low) + ".." + std::to_string(high), defaultText))
      ->check(wholeNumberIn<T>(low, high))
      ->type_name(word)
      ->option_text(word);
}

// A number (not only whole) from `low` to `high`.
inline CLI::Option* addReal(CLI::App* app, const std::string& name, double* value,
                            const std::string& description, double low, double high,
                            bool lowOpen = false, Shown shown = Shown(),
                            const std::string& word = "NUMBER",
                            const std::string& otherwise = std::string()) {
  const std::string defaultText = shown.given ? shown.text : valueText(*value);
  return app
      ->add_option(name, *value,
                   description + helpNote(realRangeText(low, high, lowOpen), defaultText))
      ->check(realNumberIn(low, high, lowOpen, otherwise))
      ->type_name(word)
      ->option_text(word);
}

// Seconds: more than 0 (or from 0, when `zeroAllowed`) and at most `most`.
inline CLI::Option* addSeconds(CLI::App* app, const std::string& name, double* value,
                               const std::string& description, double most, bool zeroAllowed,
                               Shown shown = Shown(),
                               const std::string& otherwise = std::string()) {
  return addReal(app, name, value, description, 0.0, most, !zeroAllowed, std::move(shown),
                 "SECONDS", otherwise);
}

// One of `choices`; the help shows them as the type ("relu|none").
inline CLI::Option* addChoice(CLI::App* app, const std::string& name, std::string* value,
                              const std::string& description,
                              const std::vector<std::string>& choices, Shown shown = Shown()) {
  const std::string defaultText = shown.given ? shown.text : *value;
  const std::string word = joined(choices, "|");
  return app->add_option(name, *value, description + helpNote(std::string(), defaultText))
      ->check(oneOf(choices))
      ->type_name(word)
      ->option_text(word);
}

// Text (PATH, NAME, TEXT, DIR...), checked by `check` when given.
template <typename T>
CLI::Option* addText(CLI::App* app, const std::string& name, T* value,
                     const std::string& description, const std::string& word, Shown shown = Shown(),
                     std::function<std::string(const std::string&)> check = nullptr) {
  std::string defaultText;
  if constexpr (std::is_same<T, std::string>::value) {
    defaultText = shown.given ? shown.text : *value;
  } else {
    defaultText = shown.text;
  }
  CLI::Option* option =
      app->add_option(name, *value, description + helpNote(std::string(), defaultText))
          ->type_name(word);
  // A positional argument is named by its own name; an option is followed by its word.
  option->option_text(option->get_positional() ? " " : word);
  if (check) option->check(textCheck(std::move(check)));
  return option;
}

// ---- help ---------------------------------------------------------------------------------------

// `text` broken into lines of at most `width` characters at spaces (a longer word stays whole);
// its own line breaks are kept.
inline std::string wrapText(const std::string& text, size_t width) {
  std::string out;
  size_t lineStart = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find_first_of(" \n", at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (out.size() - lineStart > 0 && out.size() - lineStart + 1 + word.size() > width) {
      out += "\n";
      lineStart = out.size();
    } else if (out.size() - lineStart > 0) {
      out += " ";
    }
    out += word;
    if (end < text.size() && text[end] == '\n') {
      out += "\n";
      lineStart = out.size();
    }
    at = end + 1;
  }
  return out;
}

// CLI11's help, with descriptions wrapped to the width of a terminal.
class WrappingFormatter : public CLI::Formatter {
 public:
  static constexpr size_t kWidth = 100;
  static constexpr size_t kColumn = 30;
  WrappingFormatter() {
    label("SUBCOMMAND", "COMMAND");
    label("SUBCOMMANDS", "COMMAND");
    label("Positionals", "Arguments");
    column_width(kColumn);
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return wrapText(option->get_description(), kWidth - kColumn);
  }
  std::string make_description(const CLI::App* app) const override {
    const std::string description = app->get_description();
    return description.empty() ? std::string() : wrapText(description, kWidth) + "\n";
  }
  std::string make_subcommand(const CLI::App* command) const override {
    std::stringstream out;
    CLI::detail::format_help(out, command->get_display_name(true),
                             wrapText(command->get_description(), kWidth - kColumn), kColumn);
    return out.str();
  }
};

struct HelpText {
  // What the command does, at length (the help's footer begins with it); may be empty.
  std::string details;
  // Two or three command lines, each shown with what it does: {"aiservice-client run", "..."}.
  std::vector<std::pair<std::string, std::string>> examples;
  // Closing text: environment, exit statuses.
  std::string closing;
};

inline std::string helpFooter(const HelpText& help) {
  std::string footer = help.details;
  if (!help.examples.empty()) {
    if (!footer.empty()) footer += "\n\n";
    footer += "Examples:";
    for (const auto& example : help.examples) {
      footer += "\n  " + example.first;
      if (!example.second.empty()) footer += "\n      " + example.second;
    }
  }
  if (!help.closing.empty()) {
    if (!footer.empty()) footer += "\n\n";
    footer += help.closing;
  }
  return footer;
}

// ---- output -------------------------------------------------------------------------------------

// The lines of a text (a service's dump) for a JSON array: split at newlines, without them; a
// last line without a newline is kept.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// ---- the program's command line -----------------------------------------------------------------

class CommandLine {
 public:
  // `version`: the line --version prints.
  CommandLine(const std::string& program, const std::string& description,
              const std::string& version)
      : program_(program), app_(description, program) {
    app_.formatter(std::make_shared<WrappingFormatter>());
    app_.set_help_flag("-h,--help", "print this help and exit");
    app_.set_version_flag("--version", version, "print the version and exit");
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  CLI::App& app() { return app_; }
  const std::string& program() const { return program_; }

  // A command of the program, listed under "Commands" in the program's help.
  CLI::App* addCommand(const std::string& name, const std::string& description) {
    CLI::App* command = app_.add_subcommand(name, description);
    command->group("Commands");
    return command;
  }

  static void setHelp(CLI::App* app, const HelpText& help) { app->footer(helpFooter(help)); }

  // Parses the command line. -1 when the program goes on; otherwise the status to exit with: 0
  // after printing help or the version, 2 after printing a usage error.
  int parse(int argc, char** argv) {
    hasCommands_ = !app_.get_subcommands({}).empty();
    CLI::App* help = nullptr;
    std::string topic;
    if (hasCommands_) {
      help = addCommand("help", "print the help of a command (or of the program) and exit");
      addText(help, "COMMAND", &topic, "the command to describe", "COMMAND");
      const std::string first = app_.get_subcommands({}).front()->get_name();
      setHelp(help, {"The same as '" + program_ + " --help', or '" + program_ + " COMMAND --help'.",
                     {{program_ + " help", "the commands"},
                      {program_ + " help " + first, "the options of " + first}},
                     ""});
      app_.require_subcommand(1);
    }
    // A program without commands takes `help` alone as --help, as those with commands do.
    if (!hasCommands_ && argc == 2 && std::string(argv[1]) == "help") {
      printf("%s", app_.help().c_str());
      return 0;
    }
    try {
      app_.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == 0) return app_.exit(e);  // --help, --version: stdout, status 0
      return usageError(translate(e, argc, argv));
    }
    if (help != nullptr && help->parsed()) {
      if (topic.empty()) {
        printf(
            "%s",
            app_.get_formatter()->make_help(&app_, program_, CLI::AppFormatMode::Normal).c_str());
        return 0;
      }
      for (const CLI::App* command : app_.get_subcommands({})) {
        if (command->get_name() == topic) {
          printf("%s", command->get_formatter()
                           ->make_help(command, program_ + " " + topic, CLI::AppFormatMode::Normal)
                           .c_str());
          return 0;
        }
      }
      return usageError("unknown command '" + topic + "'", /*commandKnown=*/false);
    }
    return -1;
  }

  // The command chosen on the command line (after parse), or null.
  CLI::App* command() const {
    const std::vector<CLI::App*> chosen = app_.get_subcommands();
    return chosen.empty() ? nullptr : chosen.front();
  }

  // Prints a usage error (the message and the hint) and gives the status 2. The hint names the
  // command chosen, when one was.
  int usageError(const std::string& message, bool commandKnown = true) const {
    std::string hint;
    CLI::App* chosen = commandKnown ? command() : nullptr;
    if (chosen != nullptr && chosen->get_name() != "help") {
      hint = "Run '" + program_ + " help " + chosen->get_name() + "' for usage.";
    } else if (hasCommands_) {
      hint = "Run '" + program_ + " help' for usage.";
    } else {
      hint = "Run '" + program_ + " --help' for usage.";
    }
    writeAll(STDERR_FILENO, program_ + ": " + message + "\n" + hint + "\n");
    return kUsageExitStatus;
  }

 private:
  // CLI11's message, said as what is wrong.
  std::string translate(const CLI::ParseError& e, int argc, char** argv) const {
    CLI::App* chosen = command();
    if (hasCommands_ && chosen == nullptr) {
      // The first word that is not an option would have been the command.
      for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (word.size() > 1 && word[0] == '-') return "unknown option '" + word + "'";
        return "unknown command '" + word + "'";
      }
      std::vector<std::string> names;
      for (const CLI::App* command : app_.get_subcommands({})) names.push_back(command->get_name());
      return "a command is needed: " + joined(names, ", ");
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      // In the order given (CLI11's own message lists them backwards).
      const std::vector<std::string> words =
          chosen != nullptr ? chosen->remaining() : app_.remaining();
      if (words.size() == 1) {
        const std::string& word = words.front();
        return (word.size() > 1 && word[0] == '-' ? "unknown option '" : "unexpected argument '") +
               word + "'";
      }
      if (!words.empty()) {
        std::vector<std::string> quoted;
        for (const std::string& word : words) quoted.push_back("'" + word + "'");
        return "unexpected arguments " + joined(quoted, ", ");
      }
    }
    std::string text = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
      // "--inputs: At Most 1 required but received 2"
      const std::string most = ": At Most 1 required but received ";
      const size_t at = text.find(most);
      if (at != std::string::npos) {
        return text.substr(0, at) + " is given " + text.substr(at + most.size()) +
               " times; give it once";
      }
      // "--seed: 1 required NUMBER missing"
      const size_t colon = text.find(": ");
      const size_t required = text.find(" required ");
      const std::string suffix = " missing";
      if (colon != std::string::npos && required != std::string::npos &&
          text.size() > suffix.size() &&
          text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string type =
            text.substr(required + 10, text.size() - suffix.size() - required - 10);
        return text.substr(0, colon) + " needs a value (" + type + ")";
      }
    }
    return text;
  }

  std::string program_;
  CLI::App app_;
  bool hasCommands_ = false;
};

}  // namespace aiservice_example
