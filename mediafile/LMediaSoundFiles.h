#pragma once
// The sound files read through FFmpeg's demuxers and decoders (mediafile/LMediaSoundSource.h):
// FLAC, Ogg (Opus, Vorbis, FLAC) and MP4 sound (.m4a), registered with the sound chain's file
// openers (sound/LSoundFiles.h), so that `vhtool sound` describes and converts them as it does
// WAVE files.

void LRegisterMediaSoundFiles();
