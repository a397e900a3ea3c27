#pragma once
// Connections of the message channel. Each connection delivers its events (messages, errors,
// barrier actions) one at a time on its own serial queue; sending never blocks the caller (every
// connection has an outgoing queue written by a thread of its own); replies run on the queue the
// sender names. Errors: the peer gone or the connection cancelled give "invalid"; a client whose
// service died gets "interrupted" and reconnects (relaunching the service) on its next send; a
// service that ends says so first, which its clients see as "termination imminent".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/mainqueue/LMainQueue.h"
#include "platform/xpc/LXpcObject.h"

using xpc_handler_t = std::function<void(xpc_object_t)>;

constexpr uint64_t XPC_CONNECTION_MACH_SERVICE_LISTENER = 1;

// A client connection to a service (launched on demand). Null for an invalid name.
xpc_connection_t xpc_connection_create(const char* name, LMainQueue* targetQueue);
// With XPC_CONNECTION_MACH_SERVICE_LISTENER: a listener whose event handler receives each new peer
// connection on targetQueue (the main queue when null). Without it: a client connection that does
// not launch the service. Null when the name is invalid or the listener cannot be created.
xpc_connection_t xpc_connection_create_mach_service(const char* name, LMainQueue* targetQueue, uint64_t flags);

void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler);
// Connections start suspended; suspensions are counted.
void xpc_connection_resume(xpc_connection_t connection);
void xpc_connection_suspend(xpc_connection_t connection);
// Ends the connection: the handler's last event is XPC_ERROR_CONNECTION_INVALID. An event being
// handled on another thread is waited for. A service's peer connection still writes what was sent
// on it before (for 5 seconds at most), then closes.
void xpc_connection_cancel(xpc_connection_t connection);

void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message);
// Runs barrier on the connection's queue once everything sent before it has been written.
void xpc_connection_send_barrier(xpc_connection_t connection, std::function<void()> barrier);
// The reply, or an error when the connection breaks first, goes to handler on replyQueue (the
// connection's own queue when null).
void xpc_connection_send_message_with_reply(xpc_connection_t connection, xpc_object_t message,
                                            LMainQueue* replyQueue, xpc_handler_t handler);
pid_t xpc_connection_get_pid(xpc_connection_t connection);

// Runs this process as the service named by VIDEOHELPER_SERVICE_NAME: listens, hands every new
// peer connection to handler on the main queue, and runs the main queue. Never returns; when the
// process exits, every peer is told the service is ending.
[[noreturn]] void xpc_main(void (*handler)(xpc_connection_t));
// Runs the main queue for good.
[[noreturn]] void dispatch_main();

// An orderly ending of this service process: every peer connection writes what is queued for it,
// then a goodbye (its client sees "termination imminent"), and sends nothing after that. Returns
// once all of it is written or after patience, whichever comes first; the connections stay open
// until they are cancelled.
void LXpcFinishPeers(std::chrono::milliseconds patience);

// Queues a goodbye to the peer of a service's connection after everything sent to it so far;
// nothing sent later goes out. The peer sees "termination imminent".
void LXpcConnectionSayGoodbye(xpc_connection_t connection);

// A peer connection over an already connected local socket (taken over), as a listener makes
// them; peerPid is what xpc_connection_get_pid reports. Null (the socket closed) when the process
// has no thread left for it.
xpc_connection_t LXpcConnectionCreateFromSocket(int fd, pid_t peerPid);
