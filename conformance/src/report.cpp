// Output formats of a report, and the profile file's reader.
#include <binder_host/json_text.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "aiservice_conformance/conformance.h"

namespace aiservice_conformance {

namespace {

const char* outcomeWord(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPass:
      return "pass";
    case Outcome::kFail:
      return "fail";
    case Outcome::kSkip:
      return "skip";
  }
  return "skip";
}

using binder_host::jsonString;  // the platform's one writer: invalid UTF-8 becomes U+FFFD

std::string xmlText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // XML 1.0 allows no control characters but tab, newline and carriage return.
        out += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ? '?' : static_cast<char>(c);
    }
  }
  return out;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", value);
  return text;
}

}  // namespace

std::string formatLine(const Result& result) {
  static const char* const kWords[] = {"PASS", "FAIL", "SKIP"};
  return std::string(kWords[static_cast<int>(result.outcome)]) + " " + result.id() + ": " +
         result.detail;
}

std::string formatSummary(const Report& report) {
  return std::to_string(report.results.size()) +
         " checks: " + std::to_string(report.count(Outcome::kPass)) + " passed, " +
         std::to_string(report.count(Outcome::kFail)) + " failed, " +
         std::to_string(report.count(Outcome::kSkip)) + " skipped (" + report.serviceName +
         ", seed " + std::to_string(report.seed) + ", " + seconds(report.seconds) + " s)" +
         (report.saveDirectory.empty()
              ? ""
              : "; requests that broke the service saved in " + report.saveDirectory);
}

std::string formatJson(const Report& report) {
  std::ostringstream out;
  out << "{\n  \"service\": " << jsonString(report.serviceName) << ",\n  \"seed\": " << report.seed
      << ",\n  \"seconds\": " << seconds(report.seconds);
  if (!report.saveDirectory.empty()) {
    out << ",\n  \"saveDirectory\": " << jsonString(report.saveDirectory);
  }
  out << ",\n  \"checks\": [";
  for (size_t i = 0; i < report.results.size(); ++i) {
    const Result& r = report.results[i];
    out << (i == 0 ? "\n" : ",\n") << "    {\"group\": " << jsonString(r.group)
        << ", \"check\": " << jsonString(r.check) << ", \"outcome\": \"" << outcomeWord(r.outcome)
        << "\", \"seconds\": " << seconds(r.seconds) << ", \"detail\": " << jsonString(r.detail);
    if (!r.savedRequest.empty()) out << ", \"savedRequest\": " << jsonString(r.savedRequest);
    out << "}";
  }
  out << "\n  ],\n  \"summary\": {\"checks\": " << report.results.size()
      << ", \"passed\": " << report.count(Outcome::kPass)
      << ", \"failed\": " << report.count(Outcome::kFail)
      << ", \"skipped\": " << report.count(Outcome::kSkip)
      << ", \"ok\": " << (report.passed() ? "true" : "false") << "}\n}\n";
  return out.str();
}

std::string formatJunit(const Report& report) {
  std::map<std::string, std::vector<const Result*>> byGroup;
  std::vector<std::string> order;
  for (const Result& r : report.results) {
    if (byGroup.find(r.group) == byGroup.end()) order.push_back(r.group);
    byGroup[r.group].push_back(&r);
  }
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"aiservice-conformance\""
      << " tests=\"" << report.results.size() << "\" failures=\"" << report.count(Outcome::kFail)
      << "\" skipped=\"" << report.count(Outcome::kSkip) << "\" time=\"" << seconds(report.seconds)
      << "\">\n";
  for (const std::string& group : order) {
    const auto& results = byGroup[group];
    int failures = 0, skipped = 0;
    double time = 0;
    for (const Result* r : results) {
      failures += r->outcome == Outcome::kFail;
      skipped += r->outcome == Outcome::kSkip;
      time += r->seconds;
    }
    out << "  <testsuite name=\"" << xmlText(group) << "\" tests=\"" << results.size()
        << "\" failures=\"" << failures << "\" skipped=\"" << skipped << "\" time=\""
        << seconds(time) << "\">\n";
    for (const Result* r : results) {
      out << "    <testcase classname=\"" << xmlText(report.serviceName + "." + group)
          << "\" name=\"" << xmlText(r->check) << "\" time=\"" << seconds(r->seconds) << "\"";
      if (r->outcome == Outcome::kPass) {
        out << "/>\n";
        continue;
      }
      out << ">\n";
      if (r->outcome == Outcome::kFail) {
        out << "      <failure message=\"" << xmlText(r->detail) << "\">" << xmlText(r->detail)
            << (r->savedRequest.empty() ? "" : "\nsaved request: " + xmlText(r->savedRequest))
            << "</failure>\n";
      } else {
        out << "      <skipped message=\"" << xmlText(r->detail) << "\"/>\n";
      }
      out << "    </testcase>\n";
    }
    out << "  </testsuite>\n";
  }
  out << "</testsuites>\n";
  return out.str();
}

bool parseProfile(const std::string& path, Profile* profile, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  Profile parsed;
  parsed.file = path;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string token; words >> token;) tokens.push_back(token);
    if (tokens.empty()) continue;
    auto bad = [&](const std::string& why) {
      *error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    };
    auto integer = [&](const std::string& text, long long low, long long high, long long* value) {
      char* end = nullptr;
      errno = 0;
      *value = std::strtoll(text.c_str(), &end, 0);
      return errno == 0 && end != text.c_str() && *end == '\0' && *value >= low && *value <= high;
    };
    long long value = 0, second = 0, fds = 0;
    if (tokens[0] == "code") {
      if (tokens.size() != 3 || !integer(tokens[2], INT32_MIN, INT32_MAX, &value)) {
        return bad("expected 'code NAME NUMBER'");
      }
      static const char* const kNames[] = {"unknown-handle", "no-listener", "null-listener"};
      bool known = false;
      for (const char* name : kNames) known = known || tokens[1] == name;
      if (!known) return bad("unknown code name '" + tokens[1] + "'");
      parsed.codes[tokens[1]] = static_cast<int32_t>(value);
    } else if (tokens[0] == "unknown-handle") {
      if (tokens.size() != 2 || !integer(tokens[1], INT64_MIN, INT64_MAX, &value)) {
        return bad("expected 'unknown-handle NUMBER'");
      }
      parsed.unknownHandle = value;
    } else if (tokens[0] == "allocate") {
      if ((tokens.size() != 3 && tokens.size() != 5) ||
          !integer(tokens[1], INT32_MIN, INT32_MAX, &value) ||
          !integer(tokens[2], INT32_MIN, INT32_MAX, &second) ||
          (tokens.size() == 5 && (tokens[3] != "fds" || !integer(tokens[4], 0, 1024, &fds)))) {
        return bad("expected 'allocate VALUE1 VALUE2 [fds N]'");
      }
      parsed.haveAllocate = true;
      parsed.allocateValue1 = static_cast<int32_t>(value);
      parsed.allocateValue2 = static_cast<int32_t>(second);
      parsed.allocateFds = tokens.size() == 5 ? static_cast<int32_t>(fds) : -1;
    } else if (tokens[0] == "version-prefix") {
      if (tokens.size() != 2) return bad("expected 'version-prefix TEXT' (one word)");
      parsed.versionPrefix = tokens[1];
    } else {
      return bad("unknown line '" + tokens[0] + "'");
    }
  }
  *profile = std::move(parsed);
  return true;
}

}  // namespace aiservice_conformance
