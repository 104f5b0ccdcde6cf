// The command line. The input is split at line feeds into argument strings (the program
// name excluded). Checks: the outcome is "start" (no message), help (status 0, the usage
// text) or a refusal (status 2, a reason and the usage text); and options that were
// accepted, written back as "--name=value" arguments, parse to the same options.
#include "options.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool same(const options::Options& a, const options::Options& b) {
  return a.appPort == b.appPort && a.lanPort == b.lanPort && a.root == b.root && a.apk == b.apk &&
         a.hidden == b.hidden && a.noBrowser == b.noBrowser && a.lanBind == b.lanBind && a.testIps == b.testIps &&
         a.testFind == b.testFind;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= in.size();) {
    std::size_t lf = in.find('\n', start);
    if (lf == std::string_view::npos) lf = in.size();
    args.emplace_back(in.substr(start, lf - start));
    start = lf + 1;
  }
  if (!in.empty() && in.back() == '\n') args.pop_back();

  const std::string usage = options::usageText("hub");
  const options::ParseResult r = options::parseOptions(args, "hub");
  switch (r.exitCode) {
    case -1: {
      if (!r.message.empty()) __builtin_trap();
      const options::Options& o = r.opts;
      std::vector<std::string> again = {
          "--app-port=" + std::to_string(o.appPort), "--lan-port=" + std::to_string(o.lanPort),
          "--root=" + o.root, "--apk=" + o.apk, std::string("--hidden=") + (o.hidden ? "true" : "false"),
          std::string("-no-browser=") + (o.noBrowser ? "1" : "0"), "--lan-bind=" + o.lanBind,
          "--test-ips=" + o.testIps, "--test-find=" + o.testFind, "--", "ignored", "--hidden"};
      const options::ParseResult r2 = options::parseOptions(again, "hub");
      if (r2.exitCode != -1 || !same(r2.opts, o)) __builtin_trap();
      break;
    }
    case 0:
      if (r.message != usage) __builtin_trap();
      break;
    case 2:
      if (!endsWith(r.message, "\n" + usage) || r.message.size() == usage.size() + 1) __builtin_trap();
      break;
    default:
      __builtin_trap();
  }
  return 0;
}
