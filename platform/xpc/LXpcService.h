#pragma once
// Where services listen and how a client reaches one: every service listens on a local socket
// named after it in a private per-user folder; a client whose service is not running starts the
// service program and waits for it to listen (docs/protocol.md, "Finding a service").

#include <sys/types.h>

#include <string>

// $XDG_RUNTIME_DIR/videohelper, else /tmp/videohelper-<uid>; created with mode 0700. Empty when the
// folder cannot be made or is not private to this user.
std::string LXpcServiceFolder();
// What is wrong with the service folder (which folder, and why it is refused); empty when it is fine.
std::string LXpcServiceFolderProblem();

// Service names are 1 to 64 characters of letters, digits, '.', '_' and '-', starting with a
// letter or digit.
bool LXpcIsValidServiceName(const char* name);

// The socket path of a service, or empty for an invalid name or folder.
std::string LXpcServiceSocketPath(const char* name);

// Connects to a running service whose socket is owned by this user; -1 when none listens.
int LXpcConnectToService(const char* name, pid_t* peerPid);

// Connects, and when nobody serves the name, starts the service program and waits up to 10 s for
// it to listen. The program is the executable called `name` in one of the folders listed in
// VIDEOHELPER_SERVICE_PATH (':'-separated), in this program's own folder, or else in lastFolder
// (where a library installed the program); it is started in a session of its own with
// VIDEOHELPER_SERVICE_NAME=name. -1 when it cannot be reached.
int LXpcConnectOrLaunchService(const char* name, pid_t* peerPid, const std::string& lastFolder = "");

// Takes the service's instance lock and listens on its socket. Returns the listening socket and
// the locked descriptor (in instanceLock; closing it lets another instance serve the name), or -1
// with errno EADDRINUSE when another instance already serves the name (other errno on failure).
// A socket handed over by the service manager is taken instead of binding one (activated is then
// set: the socket file is the manager's, and stays when the service ends).
int LXpcListenAsService(const char* name, int* instanceLock, bool* activated = nullptr);

// The listening socket the service manager handed this process (socket activation: LISTEN_PID
// names this process, LISTEN_FDS counts the sockets passed from descriptor 3 on; the first, a
// listening stream socket, is taken), once; -1 when there is none.
int LXpcTakeActivationSocket();

// The uid and pid of the process at the other end of a local socket; false when unknown.
bool LXpcPeerCredentials(int fd, uid_t& uid, pid_t& pid);
