// cpp-httplib's server with a guard in front of it. The library reads a
// request on one of its pool's threads as the bytes come, with no bound on a
// chunked body, on the count of headers or on the time a request may take,
// and answers a Range of any number of parts; a few clients sending slowly
// hold every thread. Here one thread of our own takes in every connection's
// requests without blocking, each bounded in size and in time, checks the
// head (one Host, one length, a known transfer coding) and hands the
// library only whole requests, de-chunked, with their length, to be answered
// on a worker; a stalled client costs a buffer, not a thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qv::scan::review_server {

struct HttpLimits {
    // A request's head and body must come within this of the wait for it
    // (an idle kept-alive connection is closed after it too).
    std::chrono::milliseconds readTimeout{5000};
    // Each wait for room to send more of an answer.
    std::chrono::milliseconds writeTimeout{5000};
    size_t maxHead = 32 * 1024;   // request line and headers; a chunked body's trailers
    size_t maxHeaderLines = 100;  // 431 past either
    size_t maxBody = 64 * 1024;   // in any transfer coding; 413 past it
    size_t maxRanges = 8;         // more, or overlapping ones: the whole answer
    size_t perAddress = 64;       // connections from one address
    size_t maxConnections = 256;  // connections in all (file descriptors)
    size_t workers = 4;           // threads answering whole requests, at first;
    size_t maxWorkers = 32;       // more start while requests wait (an answer a
                                  // client will not read holds one); below perAddress
};

// What a request's head (up to and with its empty line) comes to: refused
// with status and why, or the head handed on (without its framing headers
// and its empty line) and how its body comes.
struct RequestHead {
    int status = 0;  // 0: fine
    std::string why;
    std::string text;
    bool chunked = false;
    unsigned long long length = 0;  // of the body, when not chunked
    bool expectContinue = false;
};
RequestHead CheckRequestHead(std::string_view head, const HttpLimits& limits);

// Whether a Range value may be handed on as it is: one range, or a few
// closed ones that do not overlap. Otherwise the header is dropped and the
// whole answer given (HTTP lets a server ignore Range).
bool RangeBounded(std::string_view value, size_t maxRanges);

class GuardedServer : public httplib::Server {
public:
    GuardedServer();
    ~GuardedServer() override;
    GuardedServer(const GuardedServer&) = delete;
    GuardedServer& operator=(const GuardedServer&) = delete;
    // After binding, before listening: the limits, and the guard's threads
    // started. A connection that comes without them is closed.
    void BeginGuard(const HttpLimits& limits);
    // After stop() and the end of the listening thread: ends the guard's
    // threads (requests under way are answered) and closes every connection.
    void EndGuard();

private:
    struct Guard;
    friend struct Guard;
    // The library's accept loop hands each connection here; it goes to the
    // guard at once.
    bool process_and_close_socket(socket_t sock) override;
    bool Answer(httplib::Stream& strm, bool closeConnection, bool& connectionClosed);

    std::unique_ptr<Guard> guard_;
};

}  // namespace qv::scan::review_server
