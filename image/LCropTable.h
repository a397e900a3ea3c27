#pragma once
// The clamp table of the converters: entry 1024 + x holds x clamped to 0...255 for x from -1024
// to 1279, which covers every value the conversion formulas produce.

#include <cstdint>

extern uint8_t ff_cropTbl[2304];

// Fills the table once per process; safe when several threads convert at the same time.
void InitCropTable();

inline uint8_t LClip(int value) { return ff_cropTbl[1024 + value]; }
