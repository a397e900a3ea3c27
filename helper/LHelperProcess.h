#pragma once
// Process-wide set-up of the helper, done first thing in main: the descriptor limit raised as far
// as it goes, signal dispositions (a broken pipe is ignored; SIGINT and SIGTERM end the helper with
// status 0; fault signals with status 666) and the processor feature flags the image code looks at.

struct LOptCPU {
  bool gbOptCPUSupportMMX = false;
  bool gbOptCPUSupportSSE = false;
  bool gbOptCPUSupportSSE2 = false;
  bool gbOptCPUSupportSSE3 = false;
  bool gbOptCPUSupportRun = false;
};
extern LOptCPU gLOptCPU;

void LInitialiseHelperProcess();

// Raises the soft limit of open descriptors to the hard one: every encoder holds 14.
void LRaiseDescriptorLimit();

// Keeps freed picture-sized buffers in the heap for reuse instead of giving them back to the
// system after every frame (also for the editor's side).
void LKeepFreedPicturesMapped();

// Ends the helper through the application's termination (from any thread): the delegate's
// applicationWillTerminate on the main thread, then exit status 0. Should the process not have
// ended kLHelperEndingSeconds later (a main thread that never gets to it, an exit that hangs), an
// alarm ends it.
constexpr unsigned kLHelperEndingSeconds = 8;
void LEndHelper();
