#pragma once
// Frames a hostile sender might write by hand: a dictionary of one value "v" in a memory file,
// and the frame sent with its descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/xpc/LXpcConnection.h"
#include "platform/xpc/LXpcWire.h"

inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The body of a dictionary with one sealed value "v" of the stated length, descriptor 0.
inline std::vector<uint8_t> SealedBody(uint32_t length) {
  std::vector<uint8_t> body = {1, 0, 0, 0, 2, 0, 0, 0, 'v', 0, kLXpcTagSealedData, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) body.push_back(uint8_t(length >> (8 * i)));
  return body;
}

// The body of a dictionary with one shared value "v": descriptor 0, offset, length.
inline std::vector<uint8_t> SharedBody(uint64_t offset, uint32_t length) {
  std::vector<uint8_t> body = {1, 0, 0, 0, 2, 0, 0, 0, 'v', 0, kLXpcTagSharedData, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) body.push_back(uint8_t(offset >> (8 * i)));
  for (int i = 0; i < 4; ++i) body.push_back(uint8_t(length >> (8 * i)));
  return body;
}

// A message frame of that body.
inline std::vector<uint8_t> FrameOf(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame(kLXpcHeaderSize);
  frame.insert(frame.end(), body.begin(), body.end());
  LXpcFrameHeader header;
  header.kind = kLXpcFrameMessage;
  header.bodyLength = uint32_t(body.size());
  header.descriptorCount = 1;
  LXpcWriteHeader(header, frame.data());
  return frame;
}

// Sends a frame with one descriptor beside its first byte.
inline void SendWithDescriptor(int socket, const std::vector<uint8_t>& frame, int fd) {
  struct iovec part = {const_cast<uint8_t*>(frame.data()), frame.size()};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ASSERT_EQ(sendmsg(socket, &message, 0), ssize_t(frame.size()));
}


struct Delivery {
  int dictionaries = 0;
  int errors = 0;
  size_t lastLength = 0;  // of the last dictionary's "v"
  bool closed = false;    // whether the receiver closed the connection
};

// Sends the frames, each with its descriptor (kept by the caller), to a connection, and reports
// what it delivered until its first error (or for 5 seconds).
inline Delivery DeliverFrames(const std::vector<std::pair<std::vector<uint8_t>, int>>& frames) {
  int ends[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  xpc_connection_t connection = LXpcConnectionCreateFromSocket(ends[0], 1);
  std::atomic<int> dictionaries{0}, errors{0};
  std::atomic<size_t> length{0};
  xpc_connection_set_event_handler(connection, [&](xpc_object_t event) {
    if (xpc_get_type(event) == XPC_TYPE_ERROR) {
      ++errors;
      return;
    }
    size_t got = 0;
    xpc_dictionary_get_data(event, "v", &got);
    length = got;
    ++dictionaries;
  });
  xpc_connection_resume(connection);
  for (const auto& [frame, fd] : frames) SendWithDescriptor(ends[1], frame, fd);
  for (int i = 0; i < 2500 && errors == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Delivery delivery;
  char byte;
  delivery.closed = read(ends[1], &byte, 1) <= 0;
  xpc_connection_set_event_handler(connection, [](xpc_object_t) {});
  xpc_connection_cancel(connection);
  xpc_release(connection);
  close(ends[1]);
  delivery.dictionaries = dictionaries, delivery.errors = errors, delivery.lastLength = length;
  return delivery;
}
