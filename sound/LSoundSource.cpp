#include "sound/LSoundSource.h"

#include <cstring>

LSoundSourceBase::LSoundSourceBase(int32_t sampleRate, uint8_t channels, int32_t range)
    : sampleRate(sampleRate), channels(channels), range(range) {
  if (sampleRate < 1) {
    this->sampleRate = 44100;
    error = kBadFormat;
  }
  if (channels == 0) {
    this->channels = 1;
    error = kBadFormat;
  }
}

LSoundSourceError::LSoundSourceError(int32_t sampleRate, uint8_t channels, uint16_t errorCode)
    : LSoundSourceBase(sampleRate, channels, kSoundRangeDefault) {
  error = errorCode;
}

void LSoundSourceError::Read(int32_t* buffer, int frames) {
  if (frames < 1) return;
  std::memset(buffer, 0, sizeof(int32_t) * size_t(frames) * channels);
}

// The handles share one pattern: a count in the object, the object deleted with its last handle,
// and an error object wherever there would be none.
namespace {

template <class Object, class ErrorObject>
Object* Hold(Object* object) {
  if (!object) object = new ErrorObject();
  ++object->refCount;
  return object;
}

template <class Object>
void Drop(Object*& object) {
  if (object && --object->refCount == 0) delete object;
  object = nullptr;
}

}  // namespace

LSoundSource::LSoundSource() : object(Hold<LSoundSourceBase, LSoundSourceError>(nullptr)) {}
LSoundSource::LSoundSource(LSoundSourceBase* given) : object(Hold<LSoundSourceBase, LSoundSourceError>(given)) {}
LSoundSource::LSoundSource(const LSoundSource& other) : object(Hold<LSoundSourceBase, LSoundSourceError>(other.object)) {}
LSoundSource& LSoundSource::operator=(const LSoundSource& other) {
  LSoundSourceBase* held = Hold<LSoundSourceBase, LSoundSourceError>(other.object);  // before dropping: self-assignment
  Drop(object);
  object = held;
  return *this;
}
LSoundSource::~LSoundSource() { Drop(object); }
void LSoundSource::Close() {
  Drop(object);
  object = Hold<LSoundSourceBase, LSoundSourceError>(nullptr);
}

LSoundSinkBase::LSoundSinkBase(int32_t sampleRate, uint8_t channels) : sampleRate(sampleRate), channels(channels) {
  if (channels == 0) {
    this->channels = 1;
    error = kFailed;
  }
}

LSoundSinkError::LSoundSinkError(int32_t sampleRate, uint8_t channels) : LSoundSinkBase(sampleRate, channels) {
  error = kFailed;
}

LSoundSink::LSoundSink() : object(Hold<LSoundSinkBase, LSoundSinkError>(nullptr)) {}
LSoundSink::LSoundSink(LSoundSinkBase* given) : object(Hold<LSoundSinkBase, LSoundSinkError>(given)) {}
LSoundSink::LSoundSink(const LSoundSink& other) : object(Hold<LSoundSinkBase, LSoundSinkError>(other.object)) {}
LSoundSink& LSoundSink::operator=(const LSoundSink& other) {
  LSoundSinkBase* held = Hold<LSoundSinkBase, LSoundSinkError>(other.object);
  Drop(object);
  object = held;
  return *this;
}
LSoundSink::~LSoundSink() { Drop(object); }
void LSoundSink::Close() {
  Drop(object);
  object = Hold<LSoundSinkBase, LSoundSinkError>(nullptr);
}

LSoundProcessBase::LSoundProcessBase(const LSoundSource& wrapped)
    : LSoundSourceBase(wrapped->sampleRate, wrapped->channels, wrapped->range), source(wrapped) {
  if (wrapped->error) error = kSourceError;
}
