#pragma once
// The interface handed to long operations: they report progress and errors through it and ask it
// whether they must stop. Waits return kLWaitSignalled, kLWaitStopRequested or kLWaitTimedOut.

#include "foundation/LSignalObject.h"

enum LWaitResult { kLWaitSignalled = 0, kLWaitStopRequested = 1, kLWaitTimedOut = 2 };

class LProcessInterface {
 public:
  virtual bool IsToStop() = 0;
  // Sleeps up to ms; true at once when a stop is requested.
  virtual bool ProcessWait(unsigned int ms) = 0;
  virtual int ProcessWaitSignal(LSignalObjectRef signal, unsigned int ms) = 0;
  virtual int ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned int ms) = 0;
  virtual void SetError(const char* text) { (void)text; }
  // level 0 is the main status line, 1 the secondary one.
  virtual void SetStatus(const char* text, int level) { (void)text, (void)level; }
  virtual void SetProgress(double fraction) { (void)fraction; }
  virtual void SetProgressIndeterminateOn() {}
  virtual void SetProgressIndeterminateOff() {}

  // Format with the C library into 8192 bytes (truncating), then report.
  void SetErrorF(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetStatusF(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 protected:
  // Objects are never deleted through this interface.
  ~LProcessInterface() = default;
};

// For callers that have nothing to report to and never stop.
class LProcessInterfaceVoid : public LProcessInterface {
 public:
  bool IsToStop() override { return false; }
  bool ProcessWait(unsigned int ms) override;
  int ProcessWaitSignal(LSignalObjectRef signal, unsigned int ms) override;
  int ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned int ms) override;
};

// Forwards stops, waits and errors to a parent interface.
class LProcessInterfaceNested : public LProcessInterface {
 public:
  explicit LProcessInterfaceNested(LProcessInterface* parentInterface) : parent(parentInterface) {}
  bool IsToStop() override { return parent->IsToStop(); }
  bool ProcessWait(unsigned int ms) override { return parent->ProcessWait(ms); }
  int ProcessWaitSignal(LSignalObjectRef signal, unsigned int ms) override {
    return parent->ProcessWaitSignal(signal, ms);
  }
  int ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned int ms) override {
    return parent->ProcessWaitSignalObjectGroup(group, ms);
  }
  void SetError(const char* text) override { parent->SetError(text); }

  LProcessInterface* parent;
};

// A step of a larger operation: its status goes to the parent's next line down and its progress
// fills the part [progressBase, progressBase + progressScale] of the parent's.
class LProcessInterfaceSubProcess : public LProcessInterfaceNested {
 public:
  LProcessInterfaceSubProcess(LProcessInterface* parentInterface, double base, double scale)
      : LProcessInterfaceNested(parentInterface), progressBase(base), progressScale(scale) {}
  void SetStatus(const char* text, int level) override { parent->SetStatus(text, level + 1); }
  void SetProgress(double fraction) override { parent->SetProgress(progressBase + progressScale * fraction); }

  double progressBase;
  double progressScale;
};

// Sleeps ms milliseconds, resuming after interruptions with the time that is left.
void LSleepMilliseconds(unsigned int ms);
