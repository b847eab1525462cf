// The few socket calls the review server's guard makes itself, the same on
// POSIX and Windows (the sockets are cpp-httplib's: its header brings the
// system's socket headers and its socket_t).
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

namespace qv::scan::net {

using Socket = socket_t;
constexpr Socket kNoSocket = INVALID_SOCKET;

// Waits up to timeoutMs (negative: for good) for sock to be readable
// (or writable); true when it is, or when it failed or was closed (the next
// call tells which).
bool WaitReadable(Socket sock, int timeoutMs);
bool WaitWritable(Socket sock, int timeoutMs);

struct Watch {
    Socket sock = kNoSocket;
    bool ready = false;  // readable, closed or failed
};
// Waits up to timeoutMs for any of them; false when the wait itself failed.
bool WaitAnyReadable(Watch* watches, size_t count, int timeoutMs);

// What the calls give: a byte count, 0 at the other side's end, -1 on failure.
long long Receive(Socket sock, char* buf, size_t size);
// Never raises SIGPIPE.
long long Send(Socket sock, const char* data, size_t size);
void ShutdownSend(Socket sock);
void Close(Socket sock);

// The numeric address and port of either end; false when unknown.
bool PeerAddress(Socket sock, std::string* ip, int* port);
bool LocalAddress(Socket sock, std::string* ip, int* port);

// A TCP connection to 127.0.0.1:port, blocking; kNoSocket on failure.
// receiveBuffer: the socket's receive buffer in bytes (0: the system's).
Socket ConnectLoopback(int port, int receiveBuffer = 0);

// A datagram socket that wakes a waiting thread: Poke from any thread makes
// Socket() readable; Drain takes what was poked.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    bool Usable() const { return sock_ != kNoSocket; }
    Socket Sock() const { return sock_; }
    void Poke();
    void Drain();

private:
    Socket sock_ = kNoSocket;
};

}  // namespace qv::scan::net
