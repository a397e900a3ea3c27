#pragma once
// Sources and sinks of internal samples (sound/LSampleFormats.h) and their counted handles.
// A source is pulled: Read fills a block of interleaved frames. A sink is pushed: Write takes one.
// Positions and lengths are frames, in 64 bits (2^31 frames is 12 hours at 48 kHz). A handle never
// holds null: closing one puts a silent error object in its place.

#include <cstddef>
#include <cstdint>

#include "sound/LSampleFormats.h"

// The conversions between internal and fine samples that sources and sinks without finer
// precision use (ReadFine and WriteFine below): exact one way, rounded half up the other.
void LInternalToFine(double* out, const int32_t* in, size_t count);
void LFineToInternal(int32_t* out, const double* in, size_t count);

class LSoundSourceBase {
 public:
  // Errors held in `error`.
  enum Error : uint16_t {
    kNoError = 0,
    kClosed = 1,
    kSourceError = 2,
    kBadFormat = 3,    // not a readable file of its kind, or invalid format values
    kNoFile = 4,       // the file cannot be opened
    kUnsupported = 5,  // a format or sample size that is not read
    kUndecodable = 7,  // a known codec that cannot be decoded
  };

  // A rate below 1 becomes 44100 and 0 channels become 1, both with error kBadFormat.
  LSoundSourceBase(int32_t sampleRate, uint8_t channels, int32_t range);
  virtual ~LSoundSourceBase() = default;
  LSoundSourceBase(const LSoundSourceBase&) = delete;
  LSoundSourceBase& operator=(const LSoundSourceBase&) = delete;

  // Fills frames × channels values; fewer than one frame does nothing.
  virtual void Read(int32_t* buffer, int frames) = 0;
  // The same frames as fine samples (sound/LSampleFormats.h: 1.0 = full scale), at the precision
  // the source has; sources finer than the internal scale override it, others are scaled.
  virtual void ReadFine(double* buffer, int frames);
  virtual int64_t GetPositionSample() const = 0;
  virtual int64_t GetEndSample() const = 0;
  // The frame from which on the source reads nothing but silence, where it knows it (INT64_MAX
  // where it does not): its end for the files and generators here, later for what rings on.
  virtual int64_t GetSilentFrom() const { return INT64_MAX; }
  virtual void Seek(int64_t /*frame*/) {}
  // False when the message is not handled.
  virtual bool ControlMessage(int /*message*/, long* /*value*/) { return false; }

  int32_t sampleRate;
  uint8_t channels;
  int32_t range;  // the largest magnitude the source can produce
  uint16_t error = kNoError;
  uint32_t refCount = 0;
};

// Reads silence; the object a closed handle holds.
class LSoundSourceError : public LSoundSourceBase {
 public:
  LSoundSourceError(int32_t sampleRate = 11025, uint8_t channels = 1, uint16_t errorCode = kClosed);
  void Read(int32_t* buffer, int frames) override;
  int64_t GetPositionSample() const override { return 0; }
  int64_t GetEndSample() const override { return 0; }
  int64_t GetSilentFrom() const override { return 0; }
};

// A counted handle to a source or sink object: copying counts, the last handle deletes the object,
// and an error object stands wherever there would be none, so a handle never holds null.
template <class Object, class ErrorObject>
class LSoundHandle {
 public:
  LSoundHandle() : object(Hold(nullptr)) {}
  explicit LSoundHandle(Object* given) : object(Hold(given)) {}  // takes the object (null: an error object)
  LSoundHandle(const LSoundHandle& other) : object(Hold(other.object)) {}
  LSoundHandle& operator=(const LSoundHandle& other) {
    Object* held = Hold(other.object);  // before dropping: self-assignment
    Drop();
    object = held;
    return *this;
  }
  ~LSoundHandle() { Drop(); }

  // Lets go of the object and holds a silent error object instead.
  void Close() {
    Drop();
    object = Hold(nullptr);
  }
  Object* operator->() const { return object; }
  Object& operator*() const { return *object; }
  Object* Get() const { return object; }

 private:
  static Object* Hold(Object* given) {
    if (!given) given = new ErrorObject();
    ++given->refCount;
    return given;
  }
  void Drop() {
    if (object && --object->refCount == 0) delete object;
    object = nullptr;
  }

  Object* object;
};

class LSoundSource : public LSoundHandle<LSoundSourceBase, LSoundSourceError> {
 public:
  using LSoundHandle::LSoundHandle;
};

class LSoundSinkBase {
 public:
  enum Error : uint8_t { kNoError = 0, kFailed = 1 };

  // 0 channels become 1, with error kFailed.
  LSoundSinkBase(int32_t sampleRate, uint8_t channels);
  virtual ~LSoundSinkBase() = default;
  LSoundSinkBase(const LSoundSinkBase&) = delete;
  LSoundSinkBase& operator=(const LSoundSinkBase&) = delete;

  // Takes frames × channels values; fewer than one frame does nothing.
  virtual void Write(const int32_t* buffer, int frames) = 0;
  // The same from fine samples; sinks that store more than the internal scale override it, the
  // others take the samples rounded to the internal scale.
  virtual void WriteFine(const double* buffer, int frames);
  virtual void Seek(int64_t /*frame*/) {}

  int64_t framesWritten = 0;  // what reached the sink's file, for sinks that keep count
  int32_t sampleRate;
  uint8_t channels;
  uint8_t error = kNoError;  // sticky
  uint32_t refCount = 0;
};

// Drops what it is given; the object a closed handle holds.
class LSoundSinkError : public LSoundSinkBase {
 public:
  LSoundSinkError(int32_t sampleRate = 44100, uint8_t channels = 1);
  void Write(const int32_t*, int) override {}
};

class LSoundSink : public LSoundHandle<LSoundSinkBase, LSoundSinkError> {
 public:
  using LSoundHandle::LSoundHandle;
};

// A source that wraps another: position, end, seeking and messages go to the wrapped source; Read
// is the process's own.
class LSoundProcessBase : public LSoundSourceBase {
 public:
  explicit LSoundProcessBase(const LSoundSource& wrapped);
  int64_t GetPositionSample() const override { return source->GetPositionSample(); }
  int64_t GetEndSample() const override { return source->GetEndSample(); }
  int64_t GetSilentFrom() const override { return source->GetSilentFrom(); }
  void Seek(int64_t frame) override { source->Seek(frame); }
  bool ControlMessage(int message, long* value) override { return source->ControlMessage(message, value); }
  const LSoundSource& Wrapped() const { return source; }

 protected:
  LSoundSource source;
};
