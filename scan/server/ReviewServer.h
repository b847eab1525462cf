// The local review server (quelvarn5-scan --review OUTDIR): serves the
// scan's review page and clips to a browser on this machine and keeps every
// mark in OUTDIR/review.csv the moment it is made, so a review survives a
// cleared browser, a restart and a second tab.
//
// Only 127.0.0.1 is listened on. Requests naming another host (a DNS name
// rebound to this machine) or coming from another origin (a web page
// elsewhere writing marks, or framing the page) are refused; files are
// served only from inside OUTDIR, and recordings only as the decoded
// stretch around a detection the scan found.
//
//   GET  api/state?since=K   marks after the first K lines of review.csv
//   POST api/mark            clip=... (or id=, the clip's name percent-encoded)
//                            &mark=call|not_call|unsure|(empty)
//   GET  api/context?clip=   where the context of a detection lies
//   GET  api/context.wav?clip=, api/context.png?clip=
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace qv::scan {

struct ReviewServerOptions {
    std::string outdir;
    int port = 0;  // 0: a free one
    std::string reviewer;  // empty: the login name
    double contextSeconds = 3.0;  // recording around a detection, each side
    // A request's head and body must come within this; a connection left
    // idle that long is closed.
    std::chrono::milliseconds readTimeout{5000};
    // What the server tells its user as it runs, one line each (review lines
    // passed over, a mark not saved); called from any of its threads.
    // RunReviewServer prints them on its err; null: not told.
    std::function<void(const std::string&)> notice;
};

class ReviewServer {
public:
    explicit ReviewServer(ReviewServerOptions options);
    ~ReviewServer();
    ReviewServer(const ReviewServer&) = delete;
    ReviewServer& operator=(const ReviewServer&) = delete;

    // Reads the results and marks and starts listening; false, with a
    // reason, when there is nothing to review, the port is taken or another
    // review server serves the folder (its lock, OUTDIR/.review.lock, is
    // held until Stop).
    bool Start(std::string* error);
    int Port() const;
    // Ends listening and waits for requests under way; any thread.
    void Stop();

private:
    bool TakeLock(std::string* error);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs the server until SIGINT, SIGTERM or SIGHUP; 0 when ended so, 1 when
// it cannot start.
int RunReviewServer(const ReviewServerOptions& options, std::FILE* out, std::FILE* err);

namespace review_server {

// The request's Host header names this server: 127.0.0.1 or localhost at
// its port.
bool AllowedHost(const std::string& host, int port);
// An Origin header (when there is one) of this server's own pages.
bool AllowedOrigin(const std::string& origin, int port);

}  // namespace review_server

}  // namespace qv::scan
