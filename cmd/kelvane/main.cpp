// Process entry. The command line, configuration and the coordinator hand-off arrive with their own changes.
#include <cstdio>

int main() {
  std::fputs("kelvane: the migration service is not part of this build yet\n", stderr);
  return 1;
}
