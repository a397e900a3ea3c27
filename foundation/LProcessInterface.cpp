/*
 * Provides the formatting helpers behind SetErrorF and SetStatusF, a sleep that survives
 * interruptions, and the waits of the interface that never stops. Those waits turn a plain signal
 * or group wait into kLWaitSignalled or kLWaitTimedOut and never return kLWaitStopRequested.
 */
#include "foundation/LProcessInterface.h"

#include <errno.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>

namespace {
constexpr size_t kFormatBufferSize = 8192;
}

void LProcessInterface::SetErrorF(const char* format, ...) {
  char text[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  // vsnprintf stops at the buffer size and still ends the text with a terminator, so long messages
  // arrive truncated.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  SetError(text);
}

void LProcessInterface::SetStatusF(int level, const char* format, ...) {
  char text[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  SetStatus(text, level);
}

void LSleepMilliseconds(unsigned int ms) {
  struct timespec remaining = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // nanosleep writes the time still left back into remaining, so each restart sleeps only what is
  // left.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

bool LProcessInterfaceVoid::ProcessWait(unsigned int ms) {
  LSleepMilliseconds(ms);
  // Returns false because this interface never asks for a stop.
  return false;
}

int LProcessInterfaceVoid::ProcessWaitSignal(LSignalObjectRef signal, unsigned int ms) {
  return signal.WaitSignal(ms) ? kLWaitSignalled : kLWaitTimedOut;
}

int LProcessInterfaceVoid::ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned int ms) {
  return group.Select(ms) ? kLWaitSignalled : kLWaitTimedOut;
}
