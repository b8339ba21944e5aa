/* A stand-in for a library that a connection setting might make the ODBC
 * driver manager load: when it is loaded, it appends a line to the file
 * that VYR_ODBC_MARKER names. It holds no ODBC function, so a driver
 * manager that loads it fails the connection. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void vyr_odbc_marker_loaded(void) {
  const char* path = getenv("VYR_ODBC_MARKER");
  if (path == NULL) return;
  FILE* f = fopen(path, "a");
  if (f == NULL) return;
  fputs("loaded\n", f);
  fclose(f);
}
