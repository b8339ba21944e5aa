// e2e_managefs: the FUSE fake of the storage server's management files
// (test/managefs) as a program, for end-to-end scenarios.
//
//   e2e_managefs DIR READY NAME RULES [NAME RULES...]
//
// Mounts on DIR one file NAME per pair, answering from its RULES file: one
// rule a line, the text to find in the request, a tab, the reply. Writes
// READY once mounted, then serves until SIGTERM or SIGINT, and unmounts.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "test/managefs/managefs_fake.h"

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) {
    std::cerr << "usage: e2e_managefs DIR READY NAME RULES [NAME RULES...]\n";
    return 2;
  }
  std::vector<vyr::test::FakeFile> files;
  for (int i = 3; i + 1 < argc; i += 2) {
    vyr::test::FakeFile file;
    file.name = argv[i];
    std::ifstream in(argv[i + 1]);
    if (!in) {
      std::cerr << "cannot read " << argv[i + 1] << "\n";
      return 1;
    }
    for (std::string line; std::getline(in, line);) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      file.rules.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    files.push_back(std::move(file));
  }
  // SIGTERM and SIGINT end the wait below, so the mount is undone on the way
  // out; blocked before the file system's thread starts, which inherits it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::string why;
  auto fake = vyr::test::ManageFsFake::Mount(argv[1], std::move(files), &why);
  if (!fake) {
    std::cerr << "cannot mount " << argv[1] << ": " << why << "\n";
    return 1;
  }
  std::ofstream(argv[2]) << "ready\n";
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
