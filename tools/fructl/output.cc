#include "output.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace fructl {

void printJson(const Options& opts, nlohmann::json doc) {
  if (doc.is_object()) doc["schemaVersion"] = JSON_SCHEMA_VERSION;
  const std::string text =
      doc.dump(opts.jsonShort ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void fail(Options& opts, const std::string& verb, const char* kind, ExitCode code,
          const std::string& message, nlohmann::json details) {
  std::cerr << "fructl" << (verb.empty() ? "" : " " + verb) << ": " << message << "\n";
  if (opts.json) {
    nlohmann::json error = details.is_object() ? std::move(details) : nlohmann::json::object();
    error["kind"] = kind;
    error["message"] = message;
    error["exitCode"] = static_cast<int>(code);
    printJson(opts, {{"verb", verb}, {"error", std::move(error)}});
  }
  opts.exitCode = code;
}

bool interactive() {
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace fructl
