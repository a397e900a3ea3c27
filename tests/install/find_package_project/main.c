/*
 * Checks that the installed client library links and initialises its settings. The exit status is
 * 0 only when the version starts with "1.".
 */
#include <stdio.h>
#include <string.h>

#include <videohelper/client.h>

int main(void) {
  videohelper_settings settings;
  if (videohelper_settings_init(&settings, sizeof settings) != VIDEOHELPER_OK) return 1;
  printf("%s %d\n", videohelper_version(), VIDEOHELPER_CLIENT_VERSION_MAJOR);
  return strncmp(videohelper_version(), "1.", 2) != 0;
}
