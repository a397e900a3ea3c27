#pragma once
// `vhtool mux` from a media file: its H.264 pictures as they are, into BDAV, AVI or the containers
// FFmpeg writes, with the file's own sound (carried where the output takes its codec, converted
// where not) or the sound given.

#include <string>

#include "foundation/LRational.h"
#include "sound/LSoundSource.h"
#include "tools/common/LCommandLine.h"

struct LMuxMediaJob {
  std::string input, output, clipInfo;
  std::string type;          // --format as an extension (".m2ts"), else empty: the output's own
  bool inPlace = false;      // the output is a device, a pipe or standard output
  bool quiet = false;        // no progress, warnings or summary
  LRational rate = {0, 0};   // {0, 0}: the container's
  bool withSound = true;     // false: --no-audio
  std::string soundName;     // --audio: `sound`, opened from it, replaces the file's
  LSoundSource sound;
  int audioTrack = 0;        // 1 = the first sound stream; 0: the first
  long audioBitRate = 0;
};

// The exit status: 0 done, 1 the input or the output failed (said on standard error).
int MuxFromMedia(const LCommandLine& line, LMuxMediaJob& job);

// The warning of a run whose sound, given with --audio, is cut or padded with silence to the
// picture's length (when they differ by a frame or more).
void LSayMuxSoundLength(const LCommandLine& line, const std::string& soundName, const LSoundSource& sound,
                        double pictureSeconds, double frameSeconds);
