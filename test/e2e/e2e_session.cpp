// e2e_session: one long-lived process on the store connection of the
// product (ZK_URI, the product's TLS files, digest credentials from the
// environment), driven line by line from standard input, so a scenario can
// break the store under it and see what the next call does.
//
// Commands, one per line; each answer is one line on standard output:
//   get NAME         "ok <value>" or "err <error text>"   (GetConfigParam)
//   set NAME VALUE   "ok" or "err <error text>"           (SetConfigParam)
//   watch            "ok <level>" or "err <error text>"   (GetLogLevelW);
//                    every later level then comes as "update <level>"
// The process ends at the end of its input.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "shared/vzk/vzk.h"

namespace {

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  namespace vzk = vyr::vzk;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t sp = line.find(' ');
    const std::string cmd = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "get") {
      auto got = vzk::GetConfigParam(rest);
      Say(got.ok() ? "ok " + got.value : "err " + vyr::ErrorText(got.err));
    } else if (cmd == "set") {
      const size_t vs = rest.find(' ');
      vyr::error e = vzk::SetConfigParam(rest.substr(0, vs),
                                         vs == std::string::npos ? "" : rest.substr(vs + 1));
      Say(e ? "err " + vyr::ErrorText(e) : "ok");
    } else if (cmd == "watch") {
      auto w = vzk::GetLogLevelW();
      if (!w.ok()) {
        Say("err " + vyr::ErrorText(w.err));
        continue;
      }
      Say("ok " + w.value.level);
      std::thread([updates = w.value.updates] {
        while (auto level = updates->Recv()) Say("update " + *level);
      }).detach();
    } else {
      Say("err unknown command");
    }
  }
  std::fflush(stdout);
  std::_Exit(0);  // the watch task lives until the process ends
}
