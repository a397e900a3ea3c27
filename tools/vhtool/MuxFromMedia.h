#pragma once
// `vhtool mux` from a media file: its H.264 pictures as they are, into BDAV, AVI or the containers
// FFmpeg writes, with the file's own sound (carried where the output takes its codec, converted
// where not) or the sound given.

#include <string>

#include "foundation/LRational.h"
#include "sound/LSoundSource.h"

struct LMuxMediaJob {
  std::string input, output, clipInfo;
  LRational rate = {0, 0};   // {0, 0}: the container's
  bool withSound = true;     // false: --no-audio
  bool soundGiven = false;   // --audio: `sound` replaces the file's
  LSoundSource sound;
  int audioTrack = 0;        // 1 = the first sound stream; 0: the first
  long audioBitRate = 0;
};

// The exit status: 0 done, 1 the input or the output failed (said on standard error).
int MuxFromMedia(LMuxMediaJob& job);
