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
