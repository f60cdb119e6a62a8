#include <sys/prctl.h>

#include "app/entry.h"

int main(int argc, char** argv) {
  // x264 asks for transparent huge pages for every buffer of 1.75 MB and
  // more, and a 2 MB page is all written memory whatever the buffer uses:
  // 2.6 MB more private dirty at 1280x720, 6.5 MB at 3840x2160, for no CPU
  // that bench/capture.sh's ratio part can tell apart.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  return zel::exit_code(zel::program_main(argc, argv));
}
