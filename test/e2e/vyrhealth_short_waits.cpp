// vyrhealth for the end-to-end scenarios of a wedged host program and a
// silent database: the real program's entry and code, with its waits
// bounded by 2 s instead of 300 s so that those scenarios end quickly. Only
// the bound passed to the entry differs from tools/vyrhealth/main.cpp;
// nothing the real program reads can shorten its own bound.
#include <chrono>

#include "tools/vyrhealth/vyrhealth.h"

int main(int argc, char** argv) {
  return vyr::vyrhealth::RunProgram(argc, argv, std::chrono::seconds(2));
}
