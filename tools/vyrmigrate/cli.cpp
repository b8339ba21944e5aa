/*
 * Turns an argument list into one call on an ActionSet and an exit status. RunCli looks the first
 * argument up in a fixed table, builds an option parser from the matching row, rejects bad or
 * empty options, and only then calls the action. The order of options within a row matters,
 * because the values are handed to the action by position.
 */
#include "tools/vyrmigrate/cli.h"

#include <utility>
#include <vector>

#include "shared/base/flags.h"
#include "shared/base/format.h"
#include "tools/vyrmigrate/actions.h"
#include "tools/vyrmigrate/update_entry.h"

namespace vyr::vyrmigrate {
namespace {

struct OptionDef {
  const char* name;
  const char* help;
};

struct ActionDef {
  const char* word;
  // Empty for --javaversion, which returns before a parser is built.
  const char* set_name;
  std::vector<OptionDef> options;
};

const std::vector<ActionDef>& Table() {
  // Built on the first call and never deleted, so the returned reference stays valid until the
  // process ends.
  static const auto* table = new std::vector<ActionDef>{
      {"--standalone", "standalone", {{"zk_uri", kZkUriHelp}, {"prefix_path", kPrefixPathHelp}}},
      {"--scale", "scale", {{"zk_uri", kZkUriHelp}, {"vyr_server", kVyrServerHelp}}},
      {"--verify", "verify", {{"zk_uri", kZkUriHelp}, {"key_pair", kKeyPairHelp}}},
      {"--update", "update", {{"zk_uri", kZkUriHelp}, {"prefix_path", kPrefixPathHelp}}},
      {"--generate", "generate", {}},
      {"--count", "count", {{"zk_uri", kZkUriHelp}, {"secure", kSecureHelp}}},
      {"--javaversion", "", {}},
  };
  return *table;
}

int StatusOf(const error& err) { return err == nullptr ? 0 : 1; }

}  // namespace

ActionSet RealActions() {
  ActionSet a;
  a.standalone = [](const std::string& zk, const std::string& prefix) {
    return migrateCoreServices(zk, prefix);
  };
  a.scale = [](const std::string& zk, const std::string& server) {
    return migrateScaleServices(zk, server);
  };
  a.verify = [](const std::string& zk, const std::string& key_pair) {
    return verifyCoreServices(zk, key_pair);
  };
  a.update = [](const std::string& zk, const std::string& prefix) {
    return RunUpdate(zk, prefix);
  };
  a.generate = [] { return generateRsaKey(); };
  a.count = [](const std::string& host, const std::string& secure) {
    return GetDocumentCount(host, secure);
  };
  a.javaversion = [] { return GetJavaVersion(); };
  return a;
}

int RunCli(std::span<const std::string> args, const ActionSet& actions, std::FILE* err) {
  if (args.empty()) return 1;
  const std::string& word = args[0];
  const ActionDef* def = nullptr;
  for (const ActionDef& s : Table()) {
    if (word == s.word) def = &s;
  }
  if (def == nullptr) return 1;
  // Answered before any parsing, so an -h after it is not taken as a help request.
  if (word == "--javaversion") return actions.javaversion() == 0 ? 0 : 1;

  base::FlagSet flags(def->set_name);
  flags.SetOutput(err);
  std::vector<std::string*> values;
  // Kept in table order: for --scale, value(0) is zk_uri and value(1) is vyr_server.
  for (const OptionDef& o : def->options) values.push_back(flags.String(o.name, "", o.help));
  const base::ParseOutcome parsed = flags.Parse(args.subspan(1));
  if (!parsed.ok()) return parsed.ExitStatus();
  for (const std::string* v : values) {
    // An omitted option and "-zk_uri=" look alike here, since the default is empty too.
    if (v->empty()) {
      base::Fprintf(err, "%s", flags.Defaults());
      return 1;
    }
  }
  auto value = [&](size_t i) -> const std::string& { return *values.at(i); };

  if (word == "--standalone") {
    Result<bool> r = actions.standalone(value(0), value(1));
    // The error is checked first: a true value that comes with an error gives 1, not 2.
    if (r.err != nullptr) return 1;
    return r.value ? 2 : 0;
  }
  if (word == "--scale") return StatusOf(actions.scale(value(0), value(1)));
  if (word == "--verify") return StatusOf(actions.verify(value(0), value(1)));
  if (word == "--update") return actions.update(value(0), value(1)) == 0 ? 0 : 1;
  if (word == "--generate") return StatusOf(actions.generate());
  // Only --count is left at this point, so a new table row needs its own branch above.
  return StatusOf(actions.count(value(0), value(1)));
}

}  // namespace vyr::vyrmigrate
