/*
 * Writes and reads whole frames on a connected local socket, with descriptors carried as
 * SCM_RIGHTS ancillary data. An outgoing frame encodes a dictionary into a header plus body bytes,
 * with large values spliced in from the retained message instead of copied. Send writes everything
 * with one scatter-gather sendmsg per pass and resumes from the count already written after a
 * partial or would-block write. The reader takes bytes through a fixed buffer, parses a header,
 * then grows the body's storage as bytes arrive, charging each growth to the optional budget. It
 * stamps the optional clock when a frame begins and clears it when the frame is whole; received
 * descriptors queue up and go to frames in order, by each header's count.
 */
#include "platform/xpc/LXpcFrameIO.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kReadBuffer = 64u << 10;

}  // namespace

// Members start at their defaults, so the Drop inside the assignment has nothing to close or
// release.
LXpcOutgoingFrame::LXpcOutgoingFrame(LXpcOutgoingFrame&& other) noexcept { *this = std::move(other); }

LXpcOutgoingFrame& LXpcOutgoingFrame::operator=(LXpcOutgoingFrame&& other) noexcept {
  // Without this guard, Drop would close this frame's own descriptors before they were moved.
  if (this == &other) return *this;
  // Descriptors and a retained message this frame already owned are closed and released here, not
  // leaked.
  Drop();
  bytes = std::move(other.bytes);
  splices = std::move(other.splices);
  fds = std::move(other.fds);
  keep = other.keep;
  sent = other.sent;
  // The source keeps no pointer or descriptor it no longer owns, so its own Drop cannot close or
  // release them a second time.
  other.keep = nullptr;
  other.fds.clear();
  return *this;
}

LXpcOutgoingFrame::~LXpcOutgoingFrame() { Drop(); }

// Runs after a complete send, at the start of Make and in the destructor; the byte vectors are
// left as they are.
void LXpcOutgoingFrame::Drop() {
  for (int fd : fds) close(fd);
  fds.clear();
  xpc_release(keep);
  keep = nullptr;
}

bool LXpcOutgoingFrame::Make(xpc_object_t message, uint16_t kind, uint64_t id, std::string& error) {
  // Everything is reset so a frame can be reused; the header's room is zero-filled now and written
  // once the body's length is known.
  Drop();
  bytes.assign(kLXpcHeaderSize, 0);
  splices.clear();
  sent = 0;
  if (!message || message->type != XPC_TYPE_DICTIONARY) {
    error = "not a dictionary";
    return false;
  }
  if (!LXpcEncodeDictionary(message, bytes, fds, error, &splices)) return false;
  // Splices point into the message's values and Send reads them from there, so the message must
  // outlive the write.
  if (!splices.empty()) keep = xpc_retain(message);
  LXpcFrameHeader header;
  header.kind = kind;
  header.id = id;
  // The body length counts spliced bytes too: bytes holding the header plus 100 encoded bytes,
  // with one 1,000,000-byte splice, gives 1,000,100.
  header.bodyLength = uint32_t(Length() - kLXpcHeaderSize);
  header.descriptorCount = uint32_t(fds.size());
  LXpcWriteHeader(header, bytes.data());
  return true;
}

// Reads the header back from the front of bytes and rewrites only its id; bytes already written
// are not affected.
void LXpcOutgoingFrame::SetId(uint64_t id) {
  LXpcFrameHeader header;
  std::string ignored;
  LXpcReadHeader(bytes.data(), header, ignored);
  header.id = id;
  LXpcWriteHeader(header, bytes.data());
}

size_t LXpcOutgoingFrame::Length() const {
  size_t length = bytes.size();
  for (const LXpcSplice& splice : splices) length += splice.length;
  return length;
}

LXpcOutgoingFrame::Result LXpcOutgoingFrame::Send(int fd, bool dontWait) {
  size_t total = Length();
  // Each pass rebuilds the part list from scratch and skips the first `sent` bytes, so a short
  // write just continues on the next pass.
  while (sent < total) {
    // The parts still to write: frame bytes between the splices, and the spliced values.
    struct iovec parts[2 * 64 + 1];
    int count = 0;
    size_t skip = sent, from = 0;
    // Whole parts already written are dropped and the first partly written one is trimmed: with
    // sent = 150 and parts of 100 and 80 bytes, the first is skipped and the second starts at its
    // 50th byte, with 30 left.
    auto addPart = [&](const uint8_t* data, size_t length) {
      if (skip >= length) {
        skip -= length;
        return;
      }
      parts[count++] = {const_cast<uint8_t*>(data) + skip, length - skip};
      skip = 0;
    };
    for (const LXpcSplice& splice : splices) {
      addPart(bytes.data() + from, splice.at - from);
      addPart(splice.bytes, splice.length);
      from = splice.at;
    }
    addPart(bytes.data() + from, bytes.size() - from);

    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = size_t(count);
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kLXpcMaxDescriptors)];
    // Only a pass that starts at byte 0 attaches them; once any byte went out they went with it
    // and must not be sent again.
    if (sent == 0 && !fds.empty()) {  // the descriptors travel with the first byte of the frame
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      struct cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns writing to a closed peer into an error instead of SIGPIPE.
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && dontWait) return Result::WouldBlock;
    // A zero-byte write, or any other error, is a failure; `sent` keeps what was written.
    if (n <= 0) return Result::Failed;
    sent += size_t(n);
  }
  // The local copies of the descriptors are closed and the spliced message released once the peer
  // has everything.
  Drop();
  return Result::Done;
}

LXpcFrameReader::LXpcFrameReader(int socketFd, LXpcMessageBudget::Reader* messageBudget,
                                 std::atomic<int64_t>* messageClock)
    : fd(socketFd), buffer(new uint8_t[kReadBuffer]), budget(messageBudget), clock(messageClock) {}

LXpcFrameReader::~LXpcFrameReader() {
  // Descriptors received but never claimed by a frame are closed here.
  for (int descriptor : descriptors) close(descriptor);
}

long LXpcFrameReader::Receive(uint8_t* into, size_t room) {
  for (;;) {
    struct iovec part = {into, room};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kLXpcMaxDescriptors)];
    struct msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC sets close-on-exec on received descriptors as they arrive.
    ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); n > 0 && c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t received = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
      for (size_t i = 0; i < received; ++i) descriptors.push_back(fds[i]);
    }
    // Control data cut short, or more queued descriptors than any frame may carry, poisons the
    // reader: Next reports this as a ProtocolError rather than an end.
    if (n > 0 && ((message.msg_flags & MSG_CTRUNC) || descriptors.size() > kLXpcMaxDescriptors)) {
      tooManyDescriptors = true;
      return -1;
    }
    return long(n);
  }
}

bool LXpcFrameReader::Fill() {
  // An empty buffer starts over at the front; unread bytes are moved forward only when the tail
  // has reached the buffer's end.
  if (start == end) start = end = 0;
  if (end == kReadBuffer) {  // keep what is unread at the front
    std::memmove(buffer.get(), buffer.get() + start, end - start);
    end -= start;
    start = 0;
  }
  long n = Receive(buffer.get() + end, kReadBuffer - end);
  if (n <= 0) return false;
  end += size_t(n);
  return true;
}

void LXpcFrameReader::Begin() {
  // The epoch value of began means no frame has started yet.
  if (began.time_since_epoch().count()) return;
  began = std::chrono::steady_clock::now();
  if (clock) clock->store(began.time_since_epoch().count());
}

bool LXpcFrameReader::Reserve(uint8_t*& storage, size_t capacity, std::string& error) {
  // The budget is asked before memory is, and its wait shares the frame's deadline, began plus
  // kLXpcMessageTime.
  if (budget && !budget->Grow(capacity, began + kLXpcMessageTime)) {
    error = "no room for the message: the largest share of the service's message memory, or not whole in time";
    return false;
  }
  // A zero-length body asks for one byte so the body pointer is never null; when realloc fails,
  // the old storage stays in storage for the caller to free.
  auto* grown = static_cast<uint8_t*>(std::realloc(storage, capacity ? capacity : 1));
  if (!grown) {
    error = "out of memory for the message";
    return false;
  }
  storage = grown;
  return true;
}

LXpcFrameReader::Result LXpcFrameReader::Next(LXpcFrameHeader& header, std::shared_ptr<const uint8_t[]>& body,
                                              std::vector<int>& fds, std::string& error) {
  // End on a plain close, but a ProtocolError when the descriptor limit ended the reading.
  auto ended = [&] {
    if (!tooManyDescriptors) return Result::End;
    error = "too many descriptors";
    return Result::ProtocolError;
  };
  began = {};
  while (end - start < kLXpcHeaderSize) {
    // Timing starts only once a byte of this frame is here, so an idle connection waiting for its
    // next frame is never timed out.
    if (end > start) Begin();
    if (!Fill()) return ended();
  }
  Begin();
  if (!LXpcReadHeader(buffer.get() + start, header, error)) return Result::ProtocolError;
  start += kLXpcHeaderSize;

  // The body is stored as it arrives: a header that declares a large body costs nothing until
  // the bytes come, and then no more than twice what came.
  size_t length = header.bodyLength;
  size_t got = std::min<size_t>(end - start, length);
  // The first storage covers what is already buffered, at least kFirstStorage, never more than
  // declared; a 1,000,000-byte body with 200 bytes buffered grows 65,536, 131,072, 262,144,
  // 524,288, then 1,000,000.
  size_t capacity = std::min(length, std::max(kFirstStorage, got));
  uint8_t* storage = nullptr;
  auto fail = [&] {
    std::free(storage);
    return Result::ProtocolError;
  };
  if (!Reserve(storage, capacity, error)) return fail();
  std::memcpy(storage, buffer.get() + start, got);
  start += got;
  while (got < length) {
    if (got == capacity) {
      capacity = std::min(length, capacity * 2);
      if (!Reserve(storage, capacity, error)) return fail();
    }
    // The rest of the body goes straight into its storage, bypassing the buffer.
    long n = Receive(storage + got, capacity - got);
    if (n <= 0) {
      std::free(storage);
      return ended();
    }
    got += size_t(n);
  }
  // A frame's descriptors arrive with its first byte, so they are here once the frame is.
  if (descriptors.size() < header.descriptorCount) {
    error = "descriptor count does not match";
    return fail();
  }
  // Descriptors beyond this frame's count stay queued, in order, for the frames that follow.
  fds.assign(descriptors.begin(), descriptors.begin() + header.descriptorCount);
  descriptors.erase(descriptors.begin(), descriptors.begin() + header.descriptorCount);
  // The deleter uses free to match the realloc that made the storage.
  body = std::shared_ptr<const uint8_t[]>(storage, [](const uint8_t* bytes) { std::free(const_cast<uint8_t*>(bytes)); });
  // Zero tells the watchdog that no frame is in progress.
  if (clock) clock->store(0);
  return Result::Frame;
}
