#pragma once
// Bitrate rules: the usual average and peak rates for a picture size, and the video rate that lets
// a programme of a given length fit on a DVD.

// For H.263, RealVideo 2.0, MPEG-4 part 2, FLV1 and H.264 sets average and maximum (kbit/s) from
// the picture size; for other codecs leaves both unchanged.
void LCalculateCodecBitrate(int codec, int width, int height, unsigned int& averageKbps, unsigned int& maximumKbps);

// The highest video rate (kbit/s, at most 9000) with which durationMs of video and audio at
// audioKbps fit into discBytes; a requested videoKbps below it is raised to it.
unsigned int LCalculateDVDBitrate(int durationMs, unsigned int audioKbps, unsigned int& videoKbps, long long discBytes);
