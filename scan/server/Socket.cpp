#include "scan/server/Socket.h"

#include <cstring>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#endif

namespace qv::scan::net {

namespace {

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int PollSockets(PollFd* fds, size_t n, int timeoutMs) { return ::WSAPoll(fds, static_cast<ULONG>(n), timeoutMs); }
using Length = int;
#else
using PollFd = pollfd;
int PollSockets(PollFd* fds, size_t n, int timeoutMs) {
    int r;
    do {
        r = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r;
}
using Length = size_t;
#endif

bool WaitOne(Socket sock, short events, int timeoutMs) {
    PollFd p{};
    p.fd = sock;
    p.events = events;
    const int r = PollSockets(&p, 1, timeoutMs);
    return r != 0;  // ready, or a failure the next call reports
}

bool Address(const sockaddr_storage& a, socklen_t len, std::string* ip, int* port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return false;
    }
    *ip = host;
    *port = std::atoi(serv);
    return true;
}

}  // namespace

bool WaitReadable(Socket sock, int timeoutMs) { return WaitOne(sock, POLLIN, timeoutMs); }
bool WaitWritable(Socket sock, int timeoutMs) { return WaitOne(sock, POLLOUT, timeoutMs); }

bool WaitAnyReadable(Watch* watches, size_t count, int timeoutMs) {
    std::vector<PollFd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = watches[i].sock;
        fds[i].events = POLLIN;
    }
    const int r = PollSockets(fds.data(), count, timeoutMs);
    if (r < 0) return false;
    for (size_t i = 0; i < count; ++i) watches[i].ready = fds[i].revents != 0;
    return true;
}

long long Receive(Socket sock, char* buf, size_t size) {
    for (;;) {
        const auto n = ::recv(sock, buf, static_cast<Length>(size), 0);
#ifndef _WIN32
        if (n < 0 && errno == EINTR) continue;
#endif
        return n < 0 ? -1 : static_cast<long long>(n);
    }
}

long long Send(Socket sock, const char* data, size_t size) {
#ifdef MSG_NOSIGNAL
    const int flags = MSG_NOSIGNAL;
#else
    const int flags = 0;
#endif
    for (;;) {
        const auto n = ::send(sock, data, static_cast<Length>(size), flags);
#ifndef _WIN32
        if (n < 0 && errno == EINTR) continue;
#endif
        return n < 0 ? -1 : static_cast<long long>(n);
    }
}

void ShutdownSend(Socket sock) {
#ifdef _WIN32
    ::shutdown(sock, SD_SEND);
#else
    ::shutdown(sock, SHUT_WR);
#endif
}

void Close(Socket sock) {
#ifdef _WIN32
    ::closesocket(sock);
#else
    ::close(sock);
#endif
}

bool PeerAddress(Socket sock, std::string* ip, int* port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    return Address(a, len, ip, port);
}

bool LocalAddress(Socket sock, std::string* ip, int* port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    return Address(a, len, ip, port);
}

Socket ConnectLoopback(int port, int receiveBuffer) {
    const Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) return kNoSocket;
    if (receiveBuffer > 0) {
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        Close(s);
        return kNoSocket;
    }
    return s;
}

Waker::Waker() {
    const Socket s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == kNoSocket) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        Close(s);
        return;
    }
    sock_ = s;
}

Waker::~Waker() {
    if (sock_ != kNoSocket) Close(sock_);
}

void Waker::Poke() {
    if (sock_ != kNoSocket) Send(sock_, "w", 1);
}

void Waker::Drain() {
    char buf[64];
    while (sock_ != kNoSocket && WaitReadable(sock_, 0) && Receive(sock_, buf, sizeof buf) > 0) {
    }
}

}  // namespace qv::scan::net
