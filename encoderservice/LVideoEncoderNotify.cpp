/*
 * Receives each editor message from the helper's message server, turns it into a request and
 * serves it against a registry of encoders kept as a linked list under registryLock. Admit first
 * bounds the connections. Frame and flush requests then Acquire their encoder, which counts it in
 * users, and Release it afterwards, so the encoder's slow work runs without the registry lock.
 * Destroy and a lost connection unlink encoders into a doomed list; WaitUnused blocks on released
 * until nobody uses them, and Dispose deletes them outside the lock. createLock makes creates run
 * one at a time, so identifiers are handed out and taken back in order.
 */
#include "encoderservice/LVideoEncoderNotify.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/xpc/xpc.h"
#include "quicktime/LImageBufferStoreShared.h"

namespace {

// Descriptors the helper keeps for itself (listener, locks, files it reads), beyond connections
// and encoders.
constexpr size_t kReservedDescriptors = 64;

// The soft limit on open descriptors. A failed query or an unlimited one gives SIZE_MAX, which the
// constructor's clamps bring down to kMaxEncoders and kMaxConnections.
size_t DescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return size_t(limit.rlim_cur);
}

std::string Number(unsigned long value) { return std::to_string(value); }

// Returns false so a caller can set the reason and leave in one expression. With a null problem
// the text is dropped.
bool Fail(std::string* problem, std::string text) {
  if (problem) *problem = std::move(text);
  return false;
}

}  // namespace

LVideoEncoderNotify::LVideoEncoderNotify(LVideoHelperInterface* helperDelegate) : delegate(helperDelegate) {
  // Half the descriptors beyond the reserve may go to encoders (14 each, counted as 16), an eighth
  // to connections: the listener refuses peers beyond a quarter.
  size_t spare = std::max(DescriptorLimit(), kReservedDescriptors + 32) - kReservedDescriptors;
  // spare is at least 32, so each limit is at least 1. With a descriptor limit of 1024: spare =
  // 1024 - 64 = 960, encoderLimit = 960 / 32 = 30 and connectionLimit = 960 / 8 = 120. With a
  // limit of 50, max raises it to 96, so spare = 32, giving one encoder and four connections.
  encoderLimit = std::clamp<size_t>(spare / 32, 1, kMaxEncoders);
  connectionLimit = std::clamp<size_t>(spare / 8, 1, kMaxConnections);
}

// Deletes every encoder still linked, without the registry lock; when EndSending ran before, their
// threads have already been told to stop.
LVideoEncoderNotify::~LVideoEncoderNotify() {
  while (LVideoEncoderQuickTime* encoder = encoders.head) {
    encoders.head = encoder->next;
    delete encoder;
  }
}

LVideoOutputSettings::tagQTV& LVideoEncoderNotify::CopyQuickTimeSettings(LVideoOutputSettings::tagQTV& destination,
                                                                        const LVideoOutputSettings::tagQTV& source) {
  ::CopyQuickTimeSettings(destination, source);
  return destination;
}

// The caller holds registryLock. With no server (before it runs or after EndSending) nothing is
// sent. The answer is the reply key with the result, plus ERROR_REASON only when problem is
// non-empty. The text goes by pointer, so problem must stay alive through SendMessage.
void LVideoEncoderNotify::AnswerLocked(long connection, const char* replyKey, bool result, const std::string& problem) {
  if (!xpcServer) return;
  LList<LXPCDataListable> values;
  values.AddBottom(CreateXPCData(replyKey, LXPCDataTypeBool, result ? 1 : 0));
  if (!problem.empty()) values.AddBottom(CreateXPCData(kLErrorReasonKey, LXPCDataTypeString, long(problem.c_str())));
  xpcServer->SendMessage(connection, values, false);
}

void LVideoEncoderNotify::Answer(long connection, const char* replyKey, bool result, const std::string& problem) {
  std::lock_guard<std::mutex> hold(registryLock);
  AnswerLocked(connection, replyKey, result, problem);
}

// The error answer goes as the reply frame when the message wants one, and otherwise as a message
// of its own.
void LVideoEncoderNotify::AnswerError(long connection, long message, const std::string& problem) {
  std::lock_guard<std::mutex> hold(registryLock);
  if (!xpcServer) return;
  LList<LXPCDataListable> values;
  values.AddBottom(CreateXPCData("ENCODE_ERROR", LXPCDataTypeBool, 1));
  values.AddBottom(CreateXPCData(kLErrorReasonKey, LXPCDataTypeString, long(problem.c_str())));
  if (LXPCBase::WantsReply(message))
    xpcServer->SendReply(connection, message, values);
  else
    xpcServer->SendMessage(connection, values, false);
}

// Linear search of the registry, newest encoder first; the caller holds registryLock.
LVideoEncoderQuickTime* LVideoEncoderNotify::Find(unsigned long encoderId) {
  for (LVideoEncoderQuickTime* encoder = encoders.head; encoder; encoder = encoder->next)
    if (encoder->encoderId == encoderId) return encoder;
  return nullptr;
}

// Checks, in this order, that the helper is not ending, that the encoder exists and that it
// belongs to the asking connection; each refusal leaves users untouched. The comma expression sets
// the reason and yields nullptr.
LVideoEncoderQuickTime* LVideoEncoderNotify::Acquire(unsigned long encoderId, long connection, std::string* problem) {
  std::lock_guard<std::mutex> hold(registryLock);
  if (ending) return Fail(problem, "the helper is ending"), nullptr;
  LVideoEncoderQuickTime* encoder = Find(encoderId);
  if (!encoder) return Fail(problem, "there is no encoder " + Number(encoderId)), nullptr;
  if (encoder->connection != connection)
    return Fail(problem, "encoder " + Number(encoderId) + " belongs to another connection"), nullptr;
  // A count rather than a flag, so several requests can hold the same encoder and it stays until
  // the last one releases it.
  ++users[encoder];
  return encoder;
}

// An encoder already absent from users is ignored.
void LVideoEncoderNotify::Release(LVideoEncoderQuickTime* encoder) {
  {
    std::lock_guard<std::mutex> hold(registryLock);
    auto found = users.find(encoder);
    if (found != users.end() && --found->second == 0) users.erase(found);
  }
  // Notified after the lock is dropped, so a waiter in WaitUnused can take it at once; each waiter
  // rechecks its own doomed list.
  released.notify_all();
}

// The caller holds registryLock. The encoder's next link is reused to chain doomed, so it is
// rewritten only after the encoder has left the registry list. Once unlinked, Find and Acquire
// cannot reach it, so its use count can only fall.
void LVideoEncoderNotify::UnlinkAndStop(LVideoEncoderQuickTime* encoder, LList<LVideoEncoderQuickTime>& doomed) {
  LVideoEncoderQuickTime* previous = nullptr;
  LListUnlink(encoders.head, encoder, previous);
  encoder->DisableSending();
  encoder->StopThreadSoon();  // a frame waiting for a slot, a gap being filled or a flush gives up
  encoder->next = doomed.head;
  doomed.head = encoder;
}

// The wait releases registryLock while blocked, which lets Release take it and lower the counts.
// It returns with the lock held again once no doomed encoder appears in users.
void LVideoEncoderNotify::WaitUnused(std::unique_lock<std::mutex>& hold, const LList<LVideoEncoderQuickTime>& doomed) {
  released.wait(hold, [&] {
    for (LVideoEncoderQuickTime* encoder = doomed.head; encoder; encoder = encoder->next)
      if (users.count(encoder)) return false;
    return true;
  });
}

// Runs without registryLock; HasEncoders takes the lock itself.
void LVideoEncoderNotify::Dispose(LList<LVideoEncoderQuickTime>& doomed) {
  // An empty list returns before the trim, so a refused destroy or a connection with no encoders
  // does no heap work.
  if (!doomed.head) return;
  while (LVideoEncoderQuickTime* encoder = doomed.head) {
    doomed.head = encoder->next;
    delete encoder;  // waits for its thread: outside the registry lock
  }
  // Freed pictures are kept in the heap while encoders run (LKeepFreedPicturesMapped); with none
  // left they go back to the system, so an idle helper stays small.
  if (!HasEncoders()) malloc_trim(0);
}

bool LVideoEncoderNotify::HasEncoders() {
  std::lock_guard<std::mutex> hold(registryLock);
  return encoders.head != nullptr;
}

bool LVideoEncoderNotify::IsEnding() {
  std::lock_guard<std::mutex> hold(registryLock);
  return ending;
}

// Nulling xpcServer makes AnswerLocked, AnswerError and CreateEncoder's reply send nothing. ending
// makes Acquire, CreateEncoder and DestroyEncoder refuse. The encoders stay linked and are deleted
// only by the destructor.
void LVideoEncoderNotify::EndSending() {
  std::lock_guard<std::mutex> hold(registryLock);
  ending = true;
  xpcServer = nullptr;
  for (LVideoEncoderQuickTime* encoder = encoders.head; encoder; encoder = encoder->next) {
    encoder->DisableSending();
    encoder->StopThreadSoon();
  }
}

// The caller holds registryLock. A connection whose editor process is known maps to that process
// id; any other maps to minus its own number, so two connections of unknown origin never share a
// count. For example, unknown connection 7 gives -7.
int64_t LVideoEncoderNotify::EditorOf(long connection) {
  auto found = connections.find(connection);
  if (found != connections.end() && found->second.editor > 0) return found->second.editor;
  return -int64_t(connection);
}

// A connection already admitted passes without a recheck, so the limits apply only at its first
// request. fromEditor counts only connections whose process id is known and matches. The total
// bound is checked first: with connectionLimit 120 and 120 admitted, the next new connection is
// refused whatever its editor.
bool LVideoEncoderNotify::Admit(long connection, std::string& problem) {
  std::lock_guard<std::mutex> hold(registryLock);
  if (connections.count(connection)) return true;
  pid_t editor = xpcServer ? LXPCServerBase::ConnectionProcess(connection) : 0;
  size_t fromEditor = 0;
  for (const auto& [other, record] : connections) fromEditor += editor > 0 && record.editor == editor;
  if (connections.size() >= connectionLimit) {
    problem = "too many connections: the helper serves " + Number(connectionLimit) + " at most";
    return false;
  }
  if (fromEditor >= kMaxConnectionsPerEditor) {
    problem = "too many connections from one editor process: the helper serves " + Number(kMaxConnectionsPerEditor) +
              " at most";
    return false;
  }
  connections[connection] = {editor};
  return true;
}

namespace {

// Answers are messages of their own (a frame has two, and packets follow), so a request that waits
// for one reply frame is not served: it gets a reply that says so.
const char* const kNoReplyFrames = "the helper does not serve requests that want a reply frame; send a message";

}  // namespace

void LVideoEncoderNotify::EvUnreadMessageReceived(long connection, long message) {
  // Ignored once ending; otherwise answered with ENCODE_ERROR, and the reason depends on whether
  // the message wanted a reply frame.
  if (IsEnding()) return;
  AnswerError(connection, message,
              LXPCBase::WantsReply(message) ? kNoReplyFrames : "the message holds none of the keys the helper reads");
}

void LVideoEncoderNotify::EvMessageReceived(long connection, long message, const LList<LXPCDataListable>& values) {
  if (IsEnding()) return;  // the helper is going: nothing more is served or answered
  // Refused before the message is read, so a request inside a reply-wanting message is never
  // served.
  if (LXPCBase::WantsReply(message)) {
    AnswerError(connection, message, kNoReplyFrames);
    return;
  }
  LVideoEncoderRequest request = LReadEncoderRequest(values);
  std::string refusal;
  // Admission is checked before the request's own problem. A refused connection is answered under
  // the request's reply key when it has one, then disconnected.
  if (!Admit(connection, refusal)) {
    if (request.ReplyKey())
      Answer(connection, request.ReplyKey(), false, refusal);
    else
      AnswerError(connection, message, refusal);
    EndConnection(connection, false);  // closed once the answer is written
    return;
  }
  // A request with no reply key (kind None) is answered with ENCODE_ERROR, one with a problem gets
  // its reply key false with the reason, and only a request without a problem is served.
  if (!request.ReplyKey())
    AnswerError(connection, message, request.problem);
  else if (!request.problem.empty())
    Answer(connection, request.ReplyKey(), false, request.problem);
  else
    ServeRequest(connection, request);
}

// Each handler sends its own success reply, and a failure is answered here once, with the reason
// the handler set. request.shutdown is set whenever the SHUTDOWN_HELPER flag is true, so after a
// create or frame in the same message the connection still ends.
void LVideoEncoderNotify::ServeRequest(long connection, const LVideoEncoderRequest& request) {
  std::string problem;
  bool done = true;
  switch (request.kind) {
    case LEncoderRequestKind::Create: {
      LVideoFormat format = request.videoFormat;
      done = CreateEncoder(request.settingsType, request.codecData, format, connection, &problem, request.options);
      break;
    }
    case LEncoderRequestKind::Frame:
      done = EncodeFrame(request.pixels, request.imageFormat, request.pixelBytes, request.position,
                         request.forceKeyFrame, request.encoderId, connection, &problem, request.pixelValue);
      break;
    case LEncoderRequestKind::Flush: done = FlushEncoder(request.encoderId, connection, &problem); break;
    case LEncoderRequestKind::Destroy: done = DestroyEncoder(request.encoderId, connection, &problem); break;
    case LEncoderRequestKind::Shutdown: Answer(connection, "SHUTDOWN_HELPER_REPLY", true); break;
    case LEncoderRequestKind::None: break;
  }
  // EncodeFrame sends its acceptance before encoding, so a frame that then fails gets a second
  // ENCODE_FRAME_REPLY, this time false.
  if (!done) Answer(connection, request.ReplyKey(), false, problem);
  if (!request.shutdown) return;
  // The asking editor's work ends; the others' goes on, and the helper ends once they have gone.
  {
    std::lock_guard<std::mutex> hold(registryLock);
    // Set before the connection ends, so that EndIfShutDownAndUnused, here or after a later
    // connection error, ends the helper once the last connection is gone.
    shutdownRequested = true;
  }
  EndConnection(connection, true);
  EndIfShutDownAndUnused();
}

bool LVideoEncoderNotify::CreateEncoder(int settingsType, const LVideoOutputSettings::tagCodecData& codecData,
                                        LVideoFormat& videoFormat, long connection, std::string* problem,
                                        const LVideoEncoderOptions& options) {
  // Creates run one at a time, so that identifiers are given in order and a failed create can give
  // its number back; the registry stays free meanwhile for the other editors' frames.
  std::lock_guard<std::mutex> serialise(createLock);
  // These checks repeat those of LReadEncoderRequest, so a direct call is held to the same rules.
  std::string refusal = LEncoderSettingsTypeProblem(settingsType);
  // Sizes and frame rates the encoder could not take are refused before anything is built.
  if (refusal.empty()) refusal = LEncoderVideoFormatProblem(videoFormat);
  if (refusal.empty()) refusal = LVideoEncoderQuickTime::OptionsProblem(options, settingsType);
  if (!refusal.empty()) return Fail(problem, refusal);
  LVideoOutputSettings settings;
  settings.Load(settingsType, "VideoOutput");
  // The settings of the type are loaded, then their QuickTime part is overwritten with the
  // editor's codec data. LEncoderSettingsTypeProblem accepted the type through the same
  // QuickTimeSettingsFor lookup that is dereferenced here.
  CopyQuickTimeSettings(*LVideoEncoderQuickTime::QuickTimeSettingsFor(settings), codecData.qtv);
  uint32_t identifier;
  LXPCServerBase* server;
  {
    std::lock_guard<std::mutex> hold(registryLock);
    if (ending) return Fail(problem, "the helper is ending");
    // all counts every live encoder through the loop's increment; ofEditor counts those whose
    // connection maps to the asker's editor. With encoderLimit 30 and 30 live, every create is
    // refused. With 32 encoders from one editor, that editor is refused while others may still
    // create.
    size_t all = 0, ofEditor = 0;
    int64_t editor = EditorOf(connection);
    for (LVideoEncoderQuickTime* encoder = encoders.head; encoder; encoder = encoder->next, ++all)
      ofEditor += EditorOf(encoder->connection) == editor;
    if (all >= encoderLimit) return Fail(problem, "too many encoders: the helper holds " + Number(encoderLimit) + " at most");
    if (ofEditor >= kMaxEncodersPerEditor)
      return Fail(problem, "too many encoders for one editor process: the helper holds " +
                               Number(kMaxEncodersPerEditor) + " at most");
    // The number and the server pointer are taken under registryLock. The encoder is built after
    // the lock is dropped, so other editors' frames are not held up meanwhile.
    identifier = ++lastEncoderId;
    server = xpcServer;
  }
  auto* encoder = new LVideoEncoderQuickTime(settings, videoFormat, server, connection, identifier, options);
  std::unique_lock<std::mutex> hold(registryLock);
  // ending is checked again because EndSending may have run while the encoder was built.
  if (encoder->hasError || ending) {
    // The reason the encoder gives (x264's refusal, a level the stream would pass, no resources).
    std::string why = ending                      ? "the helper is ending"
                      : !encoder->problem.empty() ? encoder->problem
                                                  : "the encoder could not be set up with these settings, or the "
                                                    "helper is short of descriptors, threads or memory";
    // Giving the number back works only because createLock keeps other creates out. If the last
    // number was 7, this create took 8, and it failed, the count goes back to 7 and the next
    // create gets 8 again.
    --lastEncoderId;
    // The lock is dropped before delete, which waits for the encoder's thread.
    hold.unlock();
    delete encoder;
    return Fail(problem, why);
  }
  // Linked at the head, so the list stays newest first.
  encoder->next = encoders.head;
  encoders.head = encoder;
  // The create reply carries the identifier, the video format in wire form as it stands after the
  // encoder was built, and any notes, one per line. format and notes are passed by address, so
  // they must live until SendMessage returns.
  if (xpcServer) {
    uint8_t format[LVideoFormat::kWireSize];
    LVideoFormatToWire(videoFormat, format);
    LList<LXPCDataListable> values;
    values.AddBottom(CreateXPCData("ENCODE_CREATE_REPLY", LXPCDataTypeBool, 1));
    values.AddBottom(CreateXPCData("ENCODER_ID", LXPCDataTypeUInt64, long(identifier)));
    values.AddBottom(CreateXPCData("VIDEO_FORMAT", LXPCDataTypeData, long(format), sizeof format));
    std::string notes;
    for (const std::string& note : encoder->notes) notes += note + "\n";
    if (!notes.empty()) values.AddBottom(CreateXPCData(kLEncodeNotesKey, LXPCDataTypeString, long(notes.c_str())));
    xpcServer->SendMessage(connection, values, false);
  }
  return true;
}

bool LVideoEncoderNotify::EncodeFrame(const void* pixels, const LImageFormat& imageFormat, unsigned long pixelBytes,
                                      int position, bool forceKeyFrame, unsigned long encoderId, long connection,
                                      std::string* problem, void* pixelValue) {
  // These checks repeat those of ReadFrame for direct callers. planePointers is cleared on a copy
  // because the pixels are read as contiguous planes.
  if (!pixels) return Fail(problem, "there are no pixels to encode");
  LImageFormat format = imageFormat;
  format.planePointers = 0;
  std::string refusal = LEncoderFrameProblem(format, pixelBytes);
  if (!refusal.empty()) return Fail(problem, refusal);
  // From here every return goes through Release, so the use count Acquire took is always given
  // back.
  LVideoEncoderQuickTime* encoder = Acquire(encoderId, connection, problem);
  if (!encoder) return false;
  // A picture of another size would make the session fail, and with it every later frame.
  const LVideoFormat& own = encoder->videoFormat;
  // For example, an encoder made for 1920 x 1080 refuses a 1280 x 720 picture before the session
  // sees it.
  if (format.width != own.width || format.height != own.height) {
    Release(encoder);
    return Fail(problem, "the picture is " + Number(format.width) + " x " + Number(format.height) + "; encoder " +
                             Number(encoderId) + " takes " + Number(own.width) + " x " + Number(own.height));
  }
  // Sent before Encode, which may wait for a slot; a failed encode is then answered again with
  // false by ServeRequest.
  Answer(connection, "ENCODE_FRAME_REPLY", true);
  // The encoder reads the message's bytes where they are: with the value that holds them, it keeps
  // a reference and hands the pixels to the session as they are (nobody else can change them: a
  // shared value is the helper's own copy, read when the message was decoded, and a sealed one a
  // read-only mapping); without, it copies them at once. Its wait for a free slot holds
  // no lock of the registry.
  LVideoFrame frame;
  frame.SetFormat(format);
  frame.position = position;
  // With the received value, its retain is owned by a shared_ptr whose deleter releases it, so the
  // pixel bytes stay alive as long as the store holds the owner. Without one, a borrowed store
  // wraps the pointer as it is.
  if (pixelValue) {
    std::shared_ptr<const void> owner(xpc_retain(static_cast<xpc_object_t>(pixelValue)),
                                      [](const void* value) { xpc_release(static_cast<xpc_object_t>(const_cast<void*>(value))); });
    frame.store.Assign(new LImageBufferStoreShared(pixels, pixelBytes, std::move(owner)));
  } else {
    frame.store.Assign(new LImageBufferStoreBorrowed(static_cast<uint8_t*>(const_cast<void*>(pixels)), pixelBytes));
  }
  bool encoded = encoder->Encode(frame, forceKeyFrame);
  frame.ReleaseStorage();
  // The reason is chosen from the encoder's state after the call: it failed, it was flushed or its
  // thread ended, or else it did not take the frame.
  if (!encoded) {
    std::string name = "encoder " + Number(encoderId);
    if (encoder->hasError)
      Fail(problem, name + " has failed");
    else if (encoder->flushRequested || encoder->threadEnded)
      Fail(problem, name + " was flushed: it takes no more frames");
    else
      Fail(problem, name + " did not take the frame: a pixel format it cannot read, or no room for 6 seconds");
  }
  Release(encoder);
  return encoded;
}

bool LVideoEncoderNotify::FlushEncoder(unsigned long encoderId, long connection, std::string* problem) {
  LVideoEncoderQuickTime* encoder = Acquire(encoderId, connection, problem);
  if (!encoder) return false;
  // Read before Flush, so that a second flush can be told apart from a first one that failed or
  // timed out.
  bool flushedBefore = encoder->flushRequested || encoder->threadEnded;
  bool flushed = encoder->Flush();
  if (flushed)
    Answer(connection, "ENCODE_FLUSH_REPLY", true);
  else
    Fail(problem, "encoder " + Number(encoderId) +
                      (flushedBefore ? " was flushed already" : "'s flush failed or took longer than 60 seconds"));
  Release(encoder);
  return flushed;
}

// These checks repeat Acquire's, but the encoder is removed from the registry instead of counted
// as in use.
bool LVideoEncoderNotify::DestroyEncoder(unsigned long encoderId, long connection, std::string* problem) {
  LList<LVideoEncoderQuickTime> doomed;
  {
    std::unique_lock<std::mutex> hold(registryLock);
    if (ending) return Fail(problem, "the helper is ending");
    LVideoEncoderQuickTime* encoder = Find(encoderId);
    if (!encoder) return Fail(problem, "there is no encoder " + Number(encoderId));
    if (encoder->connection != connection)
      return Fail(problem, "encoder " + Number(encoderId) + " belongs to another connection");
    UnlinkAndStop(encoder, doomed);
    // Sent under the lock and after sending was disabled, so no message from this encoder can
    // follow the reply.
    AnswerLocked(connection, "ENCODE_DESTROY_REPLY", true, "");  // the last message about this encoder
    // Waits for frames or flushes still holding the encoder; UnlinkAndStop has already told its
    // thread to stop.
    WaitUnused(hold, doomed);
  }
  Dispose(doomed);
  return true;
}

void LVideoEncoderNotify::EndConnection(long connection, bool goodbye) {
  LList<LVideoEncoderQuickTime> doomed;
  {
    std::unique_lock<std::mutex> hold(registryLock);
    // following is saved first because UnlinkAndStop rewrites the encoder's next link.
    for (LVideoEncoderQuickTime* encoder = encoders.head; encoder;) {
      LVideoEncoderQuickTime* following = encoder->next;
      if (encoder->connection == connection) UnlinkAndStop(encoder, doomed);
      encoder = following;
    }
    // Once the record is forgotten, a later message on the same connection number goes through
    // Admit again.
    connections.erase(connection);
    if (xpcServer && goodbye)
      xpcServer->DisconnectWithGoodbye(connection);
    else if (xpcServer)
      xpcServer->Disconnect(connection);
    WaitUnused(hold, doomed);
  }
  Dispose(doomed);
}

void LVideoEncoderNotify::EndIfShutDownAndUnused() {
  {
    std::lock_guard<std::mutex> hold(registryLock);
    // The checks run under the lock and the delegate call outside it. Nothing happens without an
    // earlier SHUTDOWN_HELPER, after EndSending, or while the server still counts any connection.
    if (!shutdownRequested || ending || !xpcServer || xpcServer->ConnectionCount() > 0) return;
  }
  if (delegate) delegate->shutdownHelper();
}

void LVideoEncoderNotify::EvConnectionError(long connection, LXPCErrorType error) {
  if (error == LXPCErrorTypeInterrupted) return;  // the connection stays, and so do its encoders
  // Any other error ends the connection and its encoders, and may end the helper if a shutdown was
  // asked for.
  EndConnection(connection, false);
  EndIfShutDownAndUnused();
}
