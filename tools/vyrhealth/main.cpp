// vyrhealth: checks this server of the product in one pass and prints its
// verdict, or writes it to the health file with -web.
#include "tools/vyrhealth/vyrhealth.h"

int main(int argc, char** argv) {
  return vyr::vyrhealth::RunProgram(argc, argv, vyr::vyrhealth::kWaitBound);
}
