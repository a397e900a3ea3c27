#pragma once
// The interface every multiplexer offers the sink manager: declare the streams (each multiplexer
// in its own way), Init once, write packets, and finish the file.

#include <string>
#include <vector>

#include "foundation/LMediaPacket.h"

class LMultiplexer {
 public:
  // Finishes the file when Finish has not been called.
  virtual ~LMultiplexer() = default;
  // Called once, after all streams are declared and before the first packet; false when the file
  // cannot be written.
  virtual bool Init() = 0;
  // Writes one encoded packet of a stream the multiplexer numbered; false when it is refused or
  // could not be written.
  virtual bool WritePacket(const LMediaPacket& packet, int stream) = 0;
  // The same for a packet the caller has no more use for: a multiplexer that holds packets before
  // writing them takes the packet's data instead of copying it (the packet may be left empty).
  virtual bool TakePacket(LMediaPacket&& packet, int stream) { return WritePacket(packet, stream); }
  // Writes what is still held, the trailer and any side files and closes the output; false when
  // anything written was lost. Later calls return the same answer.
  virtual bool Finish() = 0;
  // Closes the output without finishing the file or writing side files, for a caller that throws
  // the file away; Finish then returns false.
  virtual void Abandon() = 0;

  // What went wrong last, for the user; empty while all is well.
  const std::string& ErrorText() const { return errorText; }
  // What the file holds that a player may not take (written all the same), for the user.
  const std::vector<std::string>& Warnings() const { return warnings; }

 protected:
  bool Fail(const std::string& text) {
    errorText = text;
    return false;
  }
  void Warn(const std::string& text) { warnings.push_back(text); }

 private:
  std::string errorText;
  std::vector<std::string> warnings;
};
