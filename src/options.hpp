// The command line: nine options, each written with one or two leading hyphens.
#pragma once

#include <string>
#include <vector>

namespace options {

struct Options {
  int appPort = 47815;
  int lanPort = 47816;
  std::string root;
  std::string apk;
  bool hidden = false;
  bool noBrowser = false;
  std::string lanBind = "0.0.0.0";
  std::string testIps;
  std::string testFind;
};

struct ParseResult {
  Options opts;
  // -1: go on and start; otherwise end the process with this status (0 after a help request,
  // 2 after a bad command line) once `message` has gone to standard error.
  int exitCode = -1;
  std::string message;
};

// `args` excludes the program name. `prog` names the program in the usage text.
ParseResult parseOptions(const std::vector<std::string>& args, const std::string& prog = "brimvale-hub");

std::string usageText(const std::string& prog);

}  // namespace options
