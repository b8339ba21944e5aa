// What the store benchmark programs share: the command line, the way they
// fail, the product directory they work in, the digest credentials, and the
// figures they print.
//
// Exit status conventions: 2 on bad arguments (Usage), 1 when something the
// program needs fails (Fail), 0 when it measured, whether the goals were
// met or not.
#pragma once

#include <string>
#include <vector>

#include "shared/base/error.h"

namespace vyr::bench {

// The program's name and its usage lines, printed by Usage() and Fail().
// Set once, first thing in main.
void SetProgram(const char* name, const char* usage);

// "<name>: <why>", the usage lines, exit 2.
[[noreturn]] void Usage(const std::string& why);
// "<name>: <what>: <error>", exit 1.
[[noreturn]] void Fail(const std::string& what, const error& err);

// One command-line flag: its value lands in `text`, or in `number` (a
// positive integer, else a usage error). A flag with neither set takes no
// value and sets `*present`.
struct Flag {
  const char* name;  // "--tls"
  std::string* text = nullptr;
  int* number = nullptr;
  bool* present = nullptr;
};

// Parses "--flag value" and "--flag=value"; an unknown flag, a missing
// value or a bad number is a usage error.
void ParseFlags(int argc, char** argv, const std::vector<Flag>& flags);

// `path` made absolute against the working directory.
std::string Absolute(const std::string& path);

// Enters the product directory: the store layer takes its TLS files from
// certs/ under the working directory. A usage error when it cannot.
void EnterProductDir(const std::string& dir);

// The store's digest credentials, as the store layer reads them:
// ZK_DIGEST_USER (default "vyruser") and ZK_DIGEST_PASSWORD (a usage error
// when unset).
struct Credentials {
  std::string user, password;
  std::string Digest() const { return user + ":" + password; }
};
Credentials CredentialsFromEnv();

// Measured values of one column, in whatever unit the caller uses.
struct Samples {
  std::vector<double> values;
  bool measured = false;

  void Add(double v) {
    values.push_back(v);
    measured = true;
  }
  // Nearest-rank percentile; 0 when there are no values.
  double Percentile(double p) const;
  double Median() const { return Percentile(50); }
  double P90() const { return Percentile(90); }
  double Min() const;
  double Max() const;
};

// The first three fields of /proc/loadavg, or "unknown".
std::string LoadAverage();

}  // namespace vyr::bench
