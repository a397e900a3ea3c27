// The message channel against a plain socketpair moving the same bytes in the same run:
// (a) round trips of small dictionaries, (b) throughput of 8 MiB data values, in shared memory files
// used again, in sealed memory files and in the frame.

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/xpc/LXpcSealedMemory.h"
#include "platform/xpc/LXpcSharedMemory.h"
#include "platform/xpc/LXpcWire.h"
#include "platform/xpc/xpc.h"

namespace {

constexpr size_t kLargeValue = 8u << 20;
constexpr int kRoundTrips = 2000;
constexpr int kLargeMessages = 8;

void ReadFully(int fd, void* into, size_t count) {
  auto* at = static_cast<uint8_t*>(into);
  while (count) {
    ssize_t got = read(fd, at, count);
    if (got <= 0) std::abort();
    at += got, count -= size_t(got);
  }
}

void WriteFully(int fd, const void* from, size_t count) {
  auto* at = static_cast<const uint8_t*>(from);
  while (count) {
    ssize_t put = write(fd, at, count);
    if (put <= 0) std::abort();
    at += put, count -= size_t(put);
  }
}

struct Channel {
  Channel() {
    int ends[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    server = LXpcConnectionCreateFromSocket(ends[0], 0);
    client = LXpcConnectionCreateFromSocket(ends[1], 0);
    xpc_connection_set_event_handler(client, [](xpc_object_t) {});
    xpc_connection_resume(client);
  }
  ~Channel() {
    xpc_connection_set_event_handler(server, [](xpc_object_t) {});
    xpc_connection_cancel(server);
    xpc_connection_cancel(client);
    xpc_release(server);
    xpc_release(client);
  }
  xpc_connection_t server, client;
};

size_t SmallFrameSize(xpc_object_t message) {
  std::vector<uint8_t> body;
  std::vector<int> fds;
  std::string error;
  LXpcEncodeDictionary(message, body, fds, error);
  return kLXpcHeaderSize + body.size();
}

void BenchRoundTrips() {
  Channel channel;
  xpc_connection_set_event_handler(channel.server, [](xpc_object_t event) {
    if (xpc_object_t reply = xpc_dictionary_create_reply(event)) {
      xpc_dictionary_set_int64(reply, "ENCODER_ID", 1);
      xpc_connection_send_message(xpc_dictionary_get_remote_connection(event), reply);
      xpc_release(reply);
    }
  });
  xpc_connection_resume(channel.server);
  xpc_object_t message = xpc_dictionary_create();
  xpc_dictionary_set_bool(message, "ENCODE_FLUSH", true);
  xpc_dictionary_set_uint64(message, "ENCODER_ID", 1);
  size_t frameSize = SmallFrameSize(message);

  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  double ours = BenchRate([&] {
    for (int i = 0; i < kRoundTrips; ++i) {
      done = false;
      xpc_connection_send_message_with_reply(channel.client, message, nullptr, [&](xpc_object_t) {
        std::lock_guard guard(lock);
        done = true;
        answered.notify_one();
      });
      std::unique_lock guard(lock);
      answered.wait(guard, [&] { return done; });
    }
  }, kRoundTrips);
  xpc_release(message);

  int ends[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<uint8_t> buffer(frameSize);
    while (!stop) {
      ReadFully(ends[1], buffer.data(), buffer.size());
      WriteFully(ends[1], buffer.data(), buffer.size());
    }
  });
  std::vector<uint8_t> buffer(frameSize, 1);
  double theirs = BenchRate([&] {
    for (int i = 0; i < kRoundTrips; ++i) {
      WriteFully(ends[0], buffer.data(), buffer.size());
      ReadFully(ends[0], buffer.data(), buffer.size());
    }
  }, kRoundTrips);
  stop = true;
  WriteFully(ends[0], buffer.data(), buffer.size());
  echo.join();
  close(ends[0]);
  close(ends[1]);
  PrintRatio("small dictionary round trips", "trip", ours, "socketpair", theirs);
  std::printf("  latency: ours %.1f us, socketpair %.1f us (ratio %.2f)\n", 1e6 / ours, 1e6 / theirs, theirs / ours);
}

void BenchLargeValues() {
  Channel channel;
  std::mutex lock;
  std::condition_variable arrived;
  int received = 0;
  xpc_connection_set_event_handler(channel.server, [&](xpc_object_t event) {
    size_t length = 0;
    if (xpc_dictionary_get_data(event, "IMAGE_BUFFER_DATA", &length) && length == kLargeValue) {
      std::lock_guard guard(lock);
      ++received;
      arrived.notify_one();
    }
  });
  xpc_connection_resume(channel.server);
  std::vector<uint8_t> picture(kLargeValue, 7);
  // Two memory files used in turn, as the client library's frames use them: one is written again
  // only once the message that carried it has arrived.
  std::shared_ptr<LXpcSharedBuffer> shared[2] = {LXpcSharedBuffer::Create(kLargeValue),
                                                 LXpcSharedBuffer::Create(kLargeValue)};
  enum class Path { kShared, kSealed, kFrame };
  // In a shared or sealed memory file that the sender fills from the same picture (one copy, as an
  // editor's picture is made) and the receiver reads or maps, or in the frame (copied through the
  // socket).
  auto send = [&](Path path) {
    {
      std::lock_guard guard(lock);
      received = 0;
    }
    for (int i = 0; i < kLargeMessages; ++i) {
      xpc_object_t message = xpc_dictionary_create();
      xpc_object_t value = nullptr;
      if (path == Path::kShared) {
        {
          std::unique_lock guard(lock);
          arrived.wait(guard, [&] { return received >= i - 1; });
        }
        std::memcpy(shared[i % 2]->Bytes(), picture.data(), picture.size());
        value = LXpcSharedDataCreate(shared[i % 2], 0, picture.size());
      } else if (path == Path::kSealed) {
        value = LXpcSealedDataCreate(picture.data(), picture.size());
      }
      if (value) xpc_dictionary_set_value(message, "IMAGE_BUFFER_DATA", value);
      else xpc_dictionary_set_data(message, "IMAGE_BUFFER_DATA", picture.data(), picture.size());
      xpc_release(value);
      xpc_connection_send_message(channel.client, message);
      xpc_release(message);
    }
    std::unique_lock guard(lock);
    arrived.wait(guard, [&] { return received == kLargeMessages; });
  };

  int ends[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  std::vector<uint8_t> sink(kLargeValue);
  auto socketpairCopy = [&] {
    std::thread reader([&] {
      for (int i = 0; i < kLargeMessages; ++i) ReadFully(ends[1], sink.data(), sink.size());
    });
    for (int i = 0; i < kLargeMessages; ++i) WriteFully(ends[0], picture.data(), picture.size());
    reader.join();
  };
  const long bytes = long(kLargeMessages * kLargeValue);
  auto [inShared, theirs] = BenchPair([&] { send(Path::kShared); }, socketpairCopy, bytes, 0.3, 5);
  auto [sealed, theirsSealed] = BenchPair([&] { send(Path::kSealed); }, socketpairCopy, bytes, 0.3, 5);
  auto [inFrame, theirsFrame] = BenchPair([&] { send(Path::kFrame); }, socketpairCopy, bytes, 0.3, 5);
  close(ends[0]);
  close(ends[1]);
  PrintRatio("8 MiB data values, shared memory reused", "B", inShared, "socketpair", theirs);
  PrintRatio("8 MiB data values, sealed memory", "B", sealed, "socketpair", theirsSealed);
  PrintRatio("8 MiB data values, in the frame", "B", inFrame, "socketpair", theirsFrame);
}

}  // namespace

int main() {
  // The receiver of large values is the helper, which keeps freed pictures in its heap
  // (LKeepFreedPicturesMapped): the same here, so that a received value's memory is not fresh
  // pages each time.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  BenchRoundTrips();
  BenchLargeValues();
  return 0;
}
