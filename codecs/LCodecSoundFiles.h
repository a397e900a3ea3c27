#pragma once
// Hands the sound library the readers and writers that need codec libraries: the GSM 06.10 WAVE
// source and sink (tag 49), the MP3 WAVE source (tag 85) and bare .mp3 files. Programs call it
// once before opening sound files; until then those files give "no decoder" (error 7).

void LRegisterCodecSoundFiles();
