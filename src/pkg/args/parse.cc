// ParseFlags: the sources of option values and their precedence.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "args/arg.h"
#include "args/args.h"
#include "base/text.h"
#include "ini/ini.h"
#include "log/log.h"

namespace args {

namespace {

// The command-line parser of the last ParseFlags; the records' cells point
// into it, so it lives until the next call.
std::unique_ptr<FlagSet>& commandLine() {
  // Holds the parser between calls so that each a->v cell stays valid. Replacing it in parseFlags
  // frees the previous cells, which is why every option is defined again right after.
  static std::unique_ptr<FlagSet> fs;
  return fs;
}

// An unknown component yields a shared empty list and leaves the map unchanged.
const std::vector<Arg*>& listOf(std::string_view component) {
  static const std::vector<Arg*> kNone;
  Registry& r = registry();
  auto it = r.optionLists.find(component);
  return it == r.optionLists.end() ? kNone : it->second;
}

// For example, "http-port" becomes "HTTP_PORT".
std::string envStem(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '-', '_');
  return base::toUpper(s);
}

}  // namespace

// For example, "cache" becomes ZELKOR_CONTROLLER_CACHE.
std::string GetEnvName(std::string_view name) { return "ZELKOR_CONTROLLER_" + envStem(name); }

// Collapses whitespace and fills lines greedily, putting a space before each word; empty or
// all-space input gives "". Output starts with a space, or with a newline when the first word
// alone exceeds 73 characters.
std::string wrapDescription(std::string_view descr) {
  std::string out;
  size_t lineLen = 0;
  size_t i = 0;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < descr.size()) {
    while (i < descr.size() && isSpace(descr[i])) i++;
    if (i == descr.size()) break;
    size_t start = i;
    while (i < descr.size() && !isSpace(descr[i])) i++;
    std::string_view word = descr.substr(start, i - start);
    // lineLen counts each word's leading space. For example, at lineLen 70 a four-letter word
    // gives 74 > 73 and starts a new line.
    if (lineLen + word.size() > 73) {
      out += '\n';
      lineLen = 0;
    }
    out += ' ';
    out.append(word);
    lineLen += word.size() + 1;
  }
  return out;
}

// Returns the value and variable name of the first non-empty ZELKOR_UI_SERVER_ variable among the
// name and its legacy names. It returns an empty pair when none is set or the component has no
// legacy table.
std::pair<std::string, std::string> legacyEnv(std::string_view name, std::string_view component) {
  Registry& r = registry();
  auto table = r.legacyFlags.find(component);
  if (table == r.legacyFlags.end()) return {};
  std::vector<std::string> candidates{std::string(name)};
  for (const auto& [legacy, lf] : table->second) {
    if (lf.Now == name) candidates.push_back(legacy);
  }
  // Sorting places the current name alphabetically among the legacy names, so it is not always
  // tried first.
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& c : candidates) {
    std::string var = "ZELKOR_UI_SERVER_" + envStem(c);
    auto v = io().getenv(var);
    if (!v || v->empty()) continue;
    std::string value = *v;
    auto lf = table->second.find(c);
    // An inverted legacy name flips the value: "true" in any case gives "false", anything else
    // gives "true".
    if (lf != table->second.end() && lf->second.Invert) {
      value = base::iequals(value, "true") ? "false" : "true";
    }
    return {value, var};
  }
  return {};
}

// Replaces legacy and dropped flags; defined flags, unknown flags and positional arguments pass
// through in order.
std::vector<std::string> rewriteArgs(const std::vector<std::string>& arguments,
                                     const std::set<std::string>& defined, std::string_view component) {
  Registry& r = registry();
  static const std::map<std::string, legacyFlag, std::less<>> kNoLegacy;
  auto lt = r.legacyFlags.find(component);
  const auto& legacy = lt == r.legacyFlags.end() ? kNoLegacy : lt->second;

  std::vector<std::string> out;
  // Current name -> collected values; ordered so that the output does not
  // depend on hashing.
  std::map<std::string, std::vector<std::string>> collected;
  std::set<std::string> given;
  for (size_t i = 0; i < arguments.size(); i++) {
    const std::string& arg = arguments[i];
    if (arg.empty() || arg[0] != '-') {
      out.push_back(arg);
      continue;
    }
    std::string_view rest = arg;
    while (!rest.empty() && rest[0] == '-') rest.remove_prefix(1);
    std::string_view name = rest;
    std::optional<std::string> value;
    if (size_t eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = std::string(rest.substr(eq + 1));
    }
    std::string nameStr(name);
    // A defined name is kept verbatim and remembered, so that a legacy equivalent can be dropped
    // later.
    if (defined.count(nameStr)) {
      given.insert(nameStr);
      out.push_back(arg);
      continue;
    }
    auto lf = legacy.find(name);
    bool deprecated = r.deprecatedFlags.count(name) > 0;
    if (lf == legacy.end() && !deprecated) {
      out.push_back(arg);
      continue;
    }
    // Without "=value", the next argument is taken as the value when it does not start with '-'.
    // For example, ["-old", "5"] gives "5".
    if (!value && i + 1 < arguments.size() &&
        (arguments[i + 1].empty() || arguments[i + 1][0] != '-')) {
      value = arguments[++i];
    }
    // Dropped flags, and legacy ones with no current name, are removed together with any value
    // they took.
    if (deprecated || lf->second.Now.empty()) {
      io().out(fmt::format("WARNING: The flag {} has been DEPRECATED and is no longer used.\n",
                           base::quote("-" + nameStr)));
      continue;
    }
    const legacyFlag& f = lf->second;
    std::string v;
    // Inverted: no value or "true" in any case gives "false"; anything else gives "true".
    if (f.Invert) {
      v = !value || base::iequals(*value, "true") ? "false" : "true";
    } else {
      v = value ? *value : "true";
    }
    io().out(fmt::format("WARNING: The flag {} has been renamed to {}, please update your configuration.\n",
                         base::quote("-" + nameStr), base::quote("-" + f.Now)));
    // Merged flags collect every value, to be joined by commas; other flags keep only the last
    // value.
    if (f.Merge) {
      collected[f.Now].push_back(std::move(v));
    } else {
      collected[f.Now] = {std::move(v)};
    }
  }
  // Rewritten flags go after all other arguments, in name order, for example "-now=a,b".
  for (const auto& [now, values] : collected) {
    // An explicitly given current flag wins over its legacy form.
    if (given.count(now)) {
      io().out(fmt::format("WARNING: {} was also given, the deprecated equivalent was ignored.\n",
                           base::quote("-" + now)));
    } else {
      out.push_back("-" + now + "=" + base::join(values, ","));
    }
  }
  return out;
}

// Skipped options are left out, and an option without a value shows its component default. Hidden
// values print as empty.
void printConfig(const std::vector<Arg*>& list, std::string_view component) {
  std::string out =
      "# Arguments that supports override via API will have highest precedence,\n"
      "# then arguments given to the binary followed by environment variables and last from the "
      "configuration file.\n";
  out += fmt::format("[{}]\n", component);
  for (Arg* a : list) {
    if (a->skip) continue;
    Value v = a->getVal();
    if (!v.has()) v = componentDefault(component, *a);
    out += fmt::format("# {}\n{} = {}\n\n", a->shortDescr, a->Name, a->hideValue ? "" : v.String());
  }
  io().out(out);
}

void detectDefaultValues(std::string_view component) {
  // Host names and addresses are detected for routers and agents only, and
  // their options are not registered in this program.
  (void)component;
}

// The exit status is 0 after help and 2 after a parse error; otherwise it is absent and the result
// holds the outcome.
ParseOutcome parseFlags(std::string_view component, std::string_view program,
                        const std::vector<std::string>& arguments) {
  const std::vector<Arg*>& list = listOf(component);
  std::optional<ini::Reader> file;  // any file of an earlier call is forgotten
  detectDefaultValues(component);

  commandLine() = std::make_unique<FlagSet>(std::string(program));
  FlagSet& fs = *commandLine();
  std::map<std::string, Arg*, std::less<>> local;
  for (Arg* a : list) {
    local[a->Name] = a;
    // The parser is new, so this only skips a name that appears twice in the list; the first
    // definition stays.
    if (fs.lookup(a->Name)) continue;
    // Wrapping the registered text keeps a second call idempotent.
    std::string help = wrapDescription(a->shortDescr);
    if (help.find("[ENV:") == std::string::npos) help += "\n [ENV: " + GetEnvName(a->Name) + "]";
    a->Descr = help;
    // a->v points into the parser held by commandLine().
    a->v = fs.define(a->Name, help, componentDefault(component, *a));
  }

  // The defined names let rewriteArgs leave these flags alone, and they drive the filling of flags
  // not given.
  std::set<std::string> defined = fs.names();
  FlagSet::Outcome parsed = fs.parse(rewriteArgs(arguments, defined, component));
  if (parsed.kind == FlagSet::Outcome::Help) {
    io().err(fs.usage());
    return {{}, 0};
  }
  if (parsed.kind == FlagSet::Outcome::Error) {
    io().err(parsed.message + "\n" + fs.usage());
    return {{}, 2};
  }

  // The file and the generate switch come from the command line alone.
  bool generate = false;
  std::string configPath;
  for (Arg* a : list) {
    if (!a->v) continue;
    // Read from the cells straight after parsing, so only a command-line value or the default
    // counts.
    if (a->Name == "generate-config") generate = a->v->value.asBool();
    if (a->Name == "config") configPath = a->v->value.asText();
  }
  if (!configPath.empty()) {
    ini::Reader reader;
    // A config file that fails to load is only a warning; parsing goes on without it.
    if (auto loaded = reader.Load(configPath); !loaded) {
      ulog::WarningSync("{}", loaded.error().message());
    } else {
      file = std::move(reader);
    }
  }

  // Flags given on the command line take origin argument and are not revisited below.
  for (const std::string& name : fs.given()) {
    if (auto it = local.find(name); it != local.end()) it->second->setFrom(std::string(ds::FlagFromArg));
  }

  // Precedence for the rest: default, then file, then environment. The global section is read
  // after the component section, so a non-empty global value wins.
  for (const std::string& name : defined) {
    if (fs.given().count(name)) continue;
    auto it = local.find(name);
    if (it == local.end()) continue;
    Arg* a = it->second;
    const Flag* f = fs.lookup(name);
    std::string text = f->defValue;
    std::string_view from = ds::FlagFromDefault;
    if (file) {
      for (std::string_view section : {component, std::string_view("global")}) {
        auto item = file->GetItem(section, name);
        if (item && !item->Value.empty()) {
          text = item->Value;
          from = ds::FlagFromFile;
        }
      }
    }
    std::string envName = GetEnvName(name);
    // The current variable beats any legacy one; an empty value counts as unset.
    if (auto env = io().getenv(envName); env && !env->empty()) {
      text = *env;
      from = ds::FlagFromEnv;
    } else if (auto [value, var] = legacyEnv(name, component); !value.empty()) {
      io().out(fmt::format("WARNING: The environment variable {} has been renamed to {}, please update "
                           "your configuration.\n",
                           base::quote(var), base::quote(envName)));
      text = value;
      from = ds::FlagFromEnv;
    }
    // A value that does not convert is taken as the conversion leaves it,
    // without a message.
    SetCell(*a->v, f->kind, text);
    a->setFrom(std::string(from));
  }

  for (Arg* a : list) {
    Value val;
    {
      std::unique_lock lock(a->mutex);
      // Copies the cell into the stored value under the option's mutex and clears any config-set
      // id.
      if (a->v) a->val = a->v->value;
      else a->val = Value();
      a->ConfigSetID = 0;
      val = a->val;
    }
    Value def = componentDefault(component, *a);
    // Missing means there is no cell, or empty text is not allowed and the default is non-empty
    // text. For example, an option with default "x" set to "" from the environment is missing.
    bool missing = !a->v || (val.kind() == Value::Kind::Text && val.asText().empty() &&
                             !a->allowEmpty && def.kind() == Value::Kind::Text && !def.asText().empty());
    if (missing) {
      return {base::Fail(fmt::format("Missing parameter: {} ({})", a->Name,
                                     val.has() ? val.String() : "<nil>"),
                         base::ErrorKind::Invalid),
              std::nullopt};
    }
  }
  for (Arg* a : list) {
    if (!a->validate) continue;
    // Checks receive an empty Value, the form in which a check looks at the option's current
    // value.
    if (auto r = a->validate(Value()); !r) return {r, std::nullopt};
  }
  for (Arg* a : list) {
    if (!a->set) continue;
    // Set hooks run only here, after every check has passed; applying overrides never runs them.
    if (auto r = a->set(); !r) return {r, std::nullopt};
  }
  for (Arg* a : list) {
    // The start-up snapshot that LoadOverrideConfig restores when an override is withdrawn.
    a->originalVal = a->getVal();
    a->originalFrom = a->getFrom();
  }
  if (generate) printConfig(list, component);
  return {{}, std::nullopt};
}

base::Result<> ParseFlags(std::string_view component, int argc, char** argv) {
  std::string program = argc > 0 && argv[0] ? argv[0] : "";
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; i++) arguments.emplace_back(argv[i] ? argv[i] : "");
  ParseOutcome outcome = parseFlags(component, program, arguments);
  // Help and parse errors end the process here.
  if (outcome.exitStatus) std::exit(*outcome.exitStatus);
  return outcome.result;
}

}  // namespace args
