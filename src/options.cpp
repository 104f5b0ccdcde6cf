/*
 * Turns command-line arguments into option values, or into a message with an exit code. The kSpecs
 * table serves both the parsing and the usage text: parseOptions looks a name up there, obtains
 * the value according to the option's kind and hands both to assign(), which converts the text and
 * stores it. An option given twice keeps its last value.
 */
#include "options.hpp"

#include "base/text.hpp"

#include <functional>
#include <string_view>

namespace options {
namespace {

enum class Kind { kInt, kText, kBool };

struct Spec {
  const char* name;
  Kind kind;
  const char* help;
  // Only printed: a change here does not alter the value an absent option has.
  const char* deflt;  // shown in the usage text; nullptr when the zero value
};

// In name order, as the usage text lists them.
const Spec kSpecs[] = {
    {"apk", Kind::kText, "папка с APK (по умолчанию apk рядом с программой)", nullptr},
    {"app-port", Kind::kInt, "порт приложения (только этот компьютер)", "47815"},
    {"hidden", Kind::kBool, "запуск вместе с Windows: без окна приложения", nullptr},
    {"lan-bind", Kind::kText, "адрес сети зала (проверки)", "\"0.0.0.0\""},
    {"lan-port", Kind::kInt, "порт посредника и страницы для телефонов (сеть зала)", "47816"},
    {"no-browser", Kind::kBool, "не открывать окно приложения (проверки)", nullptr},
    {"root", Kind::kText, "папка приложения (по умолчанию app рядом с программой)", nullptr},
    {"test-find", Kind::kText, "адреса для поиска хабов в сети зала (только проверки)", nullptr},
    {"test-ips", Kind::kText, "адреса ноутбука вместо настоящих (только проверки)", nullptr},
};

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Must know every name in kSpecs: a kInt or kText option listed there but not here would be
// refused as having an invalid value.
bool assign(Options& o, std::string_view name, std::string_view value) {
  auto setInt = [&](int& dst) {
    auto v = text::parseInt(value);
    // The range is checked before the cast, so 2147483648 is refused instead of being narrowed.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return false;
    dst = static_cast<int>(*v);
    return true;
  };
  auto setBool = [&](bool& dst) {
    auto v = parseBool(value);
    if (!v) return false;
    dst = *v;
    return true;
  };
  if (name == "app-port") return setInt(o.appPort);
  if (name == "lan-port") return setInt(o.lanPort);
  // The comma stores the text and then answers true: any text is accepted here, even an empty one.
  if (name == "root") return o.root = value, true;
  if (name == "apk") return o.apk = value, true;
  if (name == "hidden") return setBool(o.hidden);
  if (name == "no-browser") return setBool(o.noBrowser);
  if (name == "lan-bind") return o.lanBind = value, true;
  if (name == "test-ips") return o.testIps = value, true;
  if (name == "test-find") return o.testFind = value, true;
  return false;
}

const Spec* find(std::string_view name) {
  for (const Spec& s : kSpecs)
    if (name == s.name) return &s;
  return nullptr;
}

}  // namespace

std::string usageText(const std::string& prog) {
  std::string out = "Usage of " + prog + ":\n";
  for (const Spec& s : kSpecs) {
    out += "  -";
    out += s.name;
    if (s.kind == Kind::kInt) out += " int";
    if (s.kind == Kind::kText) out += " string";
    out += "\n    \t";
    out += s.help;
    if (s.deflt) {
      out += " (default ";
      out += s.deflt;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

ParseResult parseOptions(const std::vector<std::string>& args, const std::string& prog) {
  ParseResult r;
  auto fail = [&](std::string why) {
    r.exitCode = 2;
    r.message = why + "\n" + usageText(prog);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Parsing stops at the first argument that is not an option; "--" alone is consumed.
    if (a.size() < 2 || a[0] != '-') break;
    // One hyphen or two mean the same: -root and --root both leave the name "root".
    std::size_t hyphens = a[1] == '-' ? 2 : 1;
    if (hyphens == 2 && a.size() == 2) break;
    std::string_view body = a.substr(hyphens);
    // Refuses forms without a name, such as "---root" or "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + std::string(a));
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first '=' only: "-root=a=b" gives the value "a=b". "-root=" gives an empty
    // value, which is not the same as none.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Spec* spec = find(name);
    if (!spec) {
      if (name == "h" || name == "help") {
        r.exitCode = 0;
        r.message = usageText(prog);
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // A bare "-hidden" counts as "true", which parses, so the error text below reads `value` only
    // when one was given. In "-hidden false" the second word is not taken as the value; lacking a
    // hyphen, it ends the parsing.
    if (spec->kind == Kind::kBool) {
      if (!assign(r.opts, name, value.value_or("true")))
        return fail("invalid boolean value \"" + std::string(*value) + "\" for -" + std::string(name));
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as it stands, even with a leading hyphen: "-root -hidden" sets
      // root to "-hidden". The increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (!assign(r.opts, name, *value))
      return fail("invalid value \"" + std::string(*value) + "\" for flag -" + std::string(name));
  }
  return r;
}

}  // namespace options
