/*
 * Backs the benchmark programs: it reads their flags, ends them on errors, and works out the
 * figures they print. SetProgram stores the name and usage text that Usage and Fail print, so it
 * has to run before anything that can fail. Flag, directory and credential errors end in Usage,
 * which exits, so callers need no error path.
 */
#include "bench/bench_util.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "shared/vzk/vzk.h"

namespace vyr::bench {
namespace {

// Only the pointers are kept, so the strings given to SetProgram must live as long as the program.
const char* g_name = "bench";
const char* g_usage = "";

// std::stoi throws on text without a leading number and on overflow, and stops quietly at trailing
// characters. For "12x" it reads 2 of 3 characters, so the size check sends that to Usage too.
int PositiveInt(const std::string& flag, const std::string& text) {
  try {
    size_t used = 0;
    const int n = std::stoi(text, &used);
    if (used == text.size() && n > 0) return n;
  } catch (const std::exception&) {
  }
  Usage(flag + " wants a positive number");
}

}  // namespace

void SetProgram(const char* name, const char* usage) {
  g_name = name;
  g_usage = usage;
}

void Usage(const std::string& why) {
  std::fflush(stdout);  // what was printed so far comes first
  std::fprintf(stderr, "%s: %s\n%s", g_name, why.c_str(), g_usage);
  std::exit(2);
}

void Fail(const std::string& what, const error& err) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s: %s\n", g_name, what.c_str(), ErrorText(err).c_str());
  std::exit(1);
}

void ParseFlags(int argc, char** argv, const std::vector<Flag>& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i], value;
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto f = std::find_if(flags.begin(), flags.end(),
                          [&](const Flag& known) { return name == known.name; });
    if (f == flags.end()) Usage("unknown flag " + name);
    if (f->present != nullptr) {
      if (eq != std::string::npos) Usage(name + " takes no value");
      *f->present = true;
      continue;
    }
    // "--flag=" counts as a given, empty value. Without '=' the next argument is taken whatever it
    // looks like, even if it starts with "--".
    if (eq == std::string::npos) {
      if (i + 1 >= argc) Usage(name + " needs a value");
      value = argv[++i];
    }
    if (f->number != nullptr) {
      *f->number = PositiveInt(name, value);
    } else {
      *f->text = value;
    }
  }
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// The change holds for the whole process, so relative paths must go through Absolute before this
// call.
void EnterProductDir(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) Usage("cannot enter --product-dir " + dir);
}

Credentials CredentialsFromEnv() {
  const char* user = std::getenv("ZK_DIGEST_USER");
  const char* password = std::getenv("ZK_DIGEST_PASSWORD");
  if (password == nullptr || *password == '\0') Usage("ZK_DIGEST_PASSWORD must be set");
  return {user && *user ? user : vzk::kDefaultDigestUser, password};
}

double Samples::Percentile(double p) const {
  if (values.empty()) return 0;
  std::vector<double> v = values;
  std::sort(v.begin(), v.end());
  // Adding 0.999999 before truncating rounds up: the median of 21 values gives 10.5, then
  // 11.499999, so rank 11. The clamp lifts p = 0 to rank 1.
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

double Samples::Min() const {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double Samples::Max() const {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  double l1 = 0, l5 = 0, l15 = 0;
  const int n = std::fscanf(f, "%lf %lf %lf", &l1, &l5, &l15);
  std::fclose(f);
  if (n != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", l1, l5, l15);
}

}  // namespace vyr::bench
