#include "image/LCropTable.h"

#include <mutex>

uint8_t ff_cropTbl[2304];

void InitCropTable() {
  // call_once both orders the filling before every use and lets one thread fill it.
  static std::once_flag filled;
  std::call_once(filled, [] {
    for (int i = 0; i < 2304; ++i) ff_cropTbl[i] = uint8_t(i < 1024 ? 0 : i >= 1280 ? 255 : i - 1024);
  });
}
