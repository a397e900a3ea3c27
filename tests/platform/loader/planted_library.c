/* A library that stands in for a codec library in the loader's tests. Its constructor creates the
   file that VH_PLANTED_MARKER names, so that a test sees whether any of its code ran. Its functions
   make it look like LAME with lame_init alone, and like a libavcodec that reports major 58. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void MarkThatThisRan(void) {
  const char* marker = getenv("VH_PLANTED_MARKER");
  if (!marker) return;
  int descriptor = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor >= 0) close(descriptor);
}

unsigned avcodec_version(void) { return 58u << 16; }
void* lame_init(void) { return 0; }
