#pragma once
// Process-wide set-up of the helper, done first thing in main: signal dispositions (a broken pipe
// is ignored; SIGINT and SIGTERM end the helper with status 0; fault signals with status 666) and
// the processor feature flags the image code looks at.

struct LOptCPU {
  bool gbOptCPUSupportMMX = false;
  bool gbOptCPUSupportSSE = false;
  bool gbOptCPUSupportSSE2 = false;
  bool gbOptCPUSupportSSE3 = false;
  bool gbOptCPUSupportRun = false;
};
extern LOptCPU gLOptCPU;

void LInitialiseHelperProcess();

// Keeps freed picture-sized buffers in the heap for reuse instead of giving them back to the
// system after every frame (also for the editor's side).
void LKeepFreedPicturesMapped();

// Runs end on the main thread (at once when called there, else through the main queue). Should
// the process not have ended 5 seconds later (a main thread that never gets to it, an exit that
// hangs), an alarm ends it.
void LEndOnMainThread(void (*end)());
