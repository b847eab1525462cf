// The review server against hostile clients: requests past every bound are
// refused without being held, clients that stall cannot keep others out, a
// request is read one way only, and one server a folder.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/HostProcess.h"
#include "scan/server/HttpGuard.h"
#include "scan/server/ReviewServer.h"
#include "scan/server/Socket.h"
#include "tests/scan/app/ScanFixture.h"

#ifdef __linux__
#include <unistd.h>
#endif

namespace qv::scan::test {
namespace {

using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The test process's resident size, where the system tells it.
std::optional<long long> ResidentBytes() {
#ifdef __linux__
    std::ifstream f("/proc/self/statm");
    long long size = 0, resident = 0;
    if (f >> size >> resident) return resident * sysconf(_SC_PAGESIZE);
#endif
    return std::nullopt;
}

// A client that sends exactly the bytes it is given.
class Raw {
public:
    explicit Raw(int port, int receiveBuffer = 0) : sock_(net::ConnectLoopback(port, receiveBuffer)) {}
    ~Raw() {
        if (sock_ != net::kNoSocket) net::Close(sock_);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    bool Connected() const { return sock_ != net::kNoSocket; }
    net::Socket Sock() const { return sock_; }

    bool Send(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const long long n = net::Send(sock_, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Sends piece after piece, up to total bytes, until the server answers
    // or stops taking them; what it took.
    size_t Flood(const std::string& piece, size_t total) {
        size_t sent = 0;
        while (sent < total && !net::WaitReadable(sock_, 0)) {
            if (!net::WaitWritable(sock_, 2000) || !Send(piece)) break;
            sent += piece.size();
        }
        return sent;
    }

    // Reads until the end or a pause of waitMs.
    std::string Read(int waitMs = 2000) {
        std::string got;
        char buf[65536];
        while (net::WaitReadable(sock_, waitMs)) {
            const long long n = net::Receive(sock_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // One answer: its head and as much body as it says.
    std::string ReadAnswer(int waitMs = 2000) {
        std::string got;
        char buf[65536];
        while (net::WaitReadable(sock_, waitMs)) {
            const long long n = net::Receive(sock_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            const size_t end = got.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const size_t at = got.find("Content-Length: ");
            const size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
            if (got.size() >= end + 4 + length) break;
        }
        return got;
    }

    // Whether the server closed the connection (without waiting).
    bool ClosedByServer() {
        if (!net::WaitReadable(sock_, 0)) return false;
        char c;
        return net::Receive(sock_, &c, 1) <= 0;
    }

private:
    net::Socket sock_;
};

int Status(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ReviewServerLimits : public ScanEndToEnd {
protected:
    void SetUp() override {
        ScanEndToEnd::SetUp();
        if (IsSkipped()) return;
        Gen(dir_ / "in" / "20260601_220000.wav", "--duration 8 --noise white,0.01 --calls 2,2,2");
        ASSERT_EQ(Scan("-q in -o out"), 0);
        out_ = dir_ / "out";
        for (const RecordingResult& r : LoadResults(out_.string(), nullptr)) {
            for (const Detection& d : r.detections) clips_.push_back(d.clip);
        }
        ASSERT_FALSE(clips_.empty());
    }

    ReviewServerOptions Options(std::chrono::milliseconds readTimeout = std::chrono::milliseconds(5000)) {
        ReviewServerOptions o;
        o.outdir = out_.string();
        o.reviewer = "alice";
        o.readTimeout = readTimeout;
        return o;
    }

    std::unique_ptr<ReviewServer> Start(std::chrono::milliseconds readTimeout = std::chrono::milliseconds(5000)) {
        auto s = std::make_unique<ReviewServer>(Options(readTimeout));
        std::string error;
        EXPECT_TRUE(s->Start(&error)) << error;
        host_ = "127.0.0.1:" + std::to_string(s->Port());
        return s;
    }

    std::string Get(const std::string& path, const std::string& extra = "") const {
        return "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "\r\n";
    }

    // A plain request answered, as a browser makes it.
    void AnswersAPage(int port) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_connection_timeout(2);
        const auto res = cli.Get("/api/state", {{"Host", host_}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }

    fs::path out_;
    std::vector<std::string> clips_;
    std::string host_;
};

TEST_F(ReviewServerLimits, AManyPartRangeIsAnsweredWholeAndAFewPartsAsAsked) {
    auto server = Start();
    const int port = server->Port();
    const std::string page = Read(out_ / "index.html");
    std::string many = "bytes=0-";  // each part the whole page
    for (int i = 1; i < 2700; ++i) many += ",0-";
    std::string manyClosed = "bytes=0-60000";
    for (int i = 1; i < 2700; ++i) manyClosed += ",0-60000";
    std::string nine = "bytes=0-0";
    for (int i = 1; i < 9; ++i) nine += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10);
    struct Case {
        std::string range;
        int status;
        long long bytes;  // of the body; -1: a few hundred at most
    };
    const long long whole = static_cast<long long>(page.size());
    const Case cases[] = {
        {many, 200, whole},  // was 153 MB for a 57 KB page
        {manyClosed, 200, whole},
        {nine, 200, whole},
        {"bytes=0-9,5-14", 200, whole},  // overlapping
        {"bytes=-10,0-5", 200, whole},    // a part placed by the length
        {"bytes=0-9,,20-29", 200, whole},
        {"items=0-9", 200, whole},        // not a unit of ours
        {"bytes=0-9", 206, 10},
        {"bytes=-10", 206, 10},
        {"bytes=0-9,20-29,40-49", 206, -1},
        {"bytes=99999999-", 416, 0},
    };
    const std::string wav = "/api/context.wav?clip=" + httplib::detail::encode_query_param(clips_[0]);
    for (const std::string& path : {std::string("/"), wav}) {
        for (const Case& c : cases) {
            httplib::Client cli("127.0.0.1", port);
            const auto res = cli.Get(path, {{"Host", host_}, {"Range", c.range}});
            ASSERT_TRUE(res) << path << " " << c.range.substr(0, 40);
            EXPECT_EQ(res->status, c.status) << path << " " << c.range.substr(0, 40);
            if (path == "/" && c.bytes >= 0) {
                EXPECT_EQ(static_cast<long long>(res->body.size()), c.bytes) << c.range;
            }
            if (c.bytes < 0) {
                EXPECT_LT(res->body.size(), 600u) << c.range;
                EXPECT_EQ(Count(res->body, "Content-Range: bytes "), 3u) << res->body;
            }
            if (path == "/" && c.status == 206 && c.bytes == 10) {
                const std::string part = c.range == "bytes=0-9" ? page.substr(0, 10) : page.substr(page.size() - 10);
                EXPECT_EQ(res->body, part);
            }
        }
    }
}

TEST_F(ReviewServerLimits, BodiesAndHeadsPastTheirBoundsAreRefusedWithoutBeingHeld) {
    auto server = Start();
    const int port = server->Port();
    const std::optional<long long> before = ResidentBytes();
    const size_t flood = size_t(256) << 20;
    struct Case {
        const char* what;
        std::string head;
        std::string piece;  // sent over and over after the head
        int status;
    };
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'a') + "\r\n";
    const Case cases[] = {
        {"a chunked body", "POST /api/mark HTTP/1.1\r\nHost: " + host_ +
                               "\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunk, 413},
        {"one endless chunk", "POST /api/mark HTTP/1.1\r\nHost: " + host_ + "\r\nTransfer-Encoding: chunked\r\n\r\n10000000\r\n",
         std::string(0x4000, 'a'), 413},
        {"endless headers", "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n", "X-Filler: " + std::string(100, 'h') + "\r\n", 431},
        {"an endless header line", "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-Filler: ", std::string(0x4000, 'h'), 431},
        {"an endless request line", "GET /", std::string(0x4000, 'a'), 431},
        {"a long chunk size line", "POST /api/mark HTTP/1.1\r\nHost: " + host_ + "\r\nTransfer-Encoding: chunked\r\n\r\n1",
         std::string(0x4000, '0'), 400},
        {"endless trailers", "POST /api/mark HTTP/1.1\r\nHost: " + host_ + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
         "X-Trailer: " + std::string(100, 't') + "\r\n", 431},
        {"a length past the bound", "POST /api/mark HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 419430400\r\n\r\n",
         std::string(0x4000, 'a'), 413},
    };
    for (const Case& c : cases) {
        Raw raw(port);
        ASSERT_TRUE(raw.Connected());
        ASSERT_TRUE(raw.Send(c.head));
        const size_t sent = raw.Flood(c.piece, flood);
        // Refused at the bound: what the client got to send before the
        // answer is the bound and what the sockets' buffers hold.
        EXPECT_LT(sent, size_t(32) << 20) << c.what;
        const std::string answer = raw.Read();
        EXPECT_EQ(Status(answer), c.status) << c.what << ": " << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
    }
    if (before) {
        const std::optional<long long> after = ResidentBytes();
        ASSERT_TRUE(after);
        EXPECT_LT(*after - *before, 48ll << 20) << "resident size grew from " << *before << " to " << *after;
    }
    AnswersAPage(port);

    // Under the bounds, a chunked body is taken whole, and the connection
    // goes on to the request behind it.
    Raw raw(port);
    ASSERT_TRUE(raw.Send("GET /api/state HTTP/1.1\r\nHost: " + host_ + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n" + Get("/api/state?since=0") +
                         Get("/api/state", "Connection: close\r\n")));
    const std::string answers = raw.Read();
    EXPECT_EQ(Count(answers, "HTTP/1.1 200 OK\r\n"), 3u) << answers;
    EXPECT_EQ(Count(answers, "HTTP/1.1 "), 3u) << answers;

    // A client that waits to be asked for its body is asked once, and only
    // for a body within the bound.
    const std::string expect = "POST /index.html HTTP/1.1\r\nHost: " + host_ + "\r\nExpect: 100-continue\r\n";
    Raw asks(port);
    ASSERT_TRUE(asks.Send(expect + "Content-Length: 5\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(asks.ReadAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(asks.Send("hello"));
    const std::string asked = asks.Read();
    EXPECT_EQ(Status(asked), 404) << asked;  // no such route, answered once
    EXPECT_EQ(Count(asked, "HTTP/1.1 "), 1u) << asked;
    Raw tooMuch(port);
    ASSERT_TRUE(tooMuch.Send(expect + "Content-Length: 1000000\r\n\r\n"));
    EXPECT_EQ(Status(tooMuch.Read()), 413);
}

TEST_F(ReviewServerLimits, ARequestThatCanBeReadTwoWaysIsRefused) {
    auto server = Start();
    const int port = server->Port();
    const std::string post = "POST /api/mark HTTP/1.1\r\nHost: " + host_ +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    std::string headers101;
    for (int i = 0; i < 101; ++i) headers101 += "X-" + std::to_string(i) + ": x\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"two Host headers", Get("/", "Host: evil.example\r\n"), 400},
        {"the same Host twice", Get("/", "Host: " + host_ + "\r\n"), 400},
        {"two lengths", post + "Content-Length: 4\r\nContent-Length: 4\r\n\r\nab=c", 400},
        {"two lengths that differ", post + "Content-Length: 4\r\nContent-Length: 0\r\n\r\nab=c", 400},
        {"a length and chunks", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"chunks and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400},
        {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"a length that is not one", post + "Content-Length: 4x\r\n\r\nab=c", 400},
        {"a negative length", post + "Content-Length: -1\r\n\r\n", 400},
        {"a header hidden behind a bare LF", Get("/", "X-A: b\nHost: evil.example\r\n"), 400},
        {"a folded header", Get("/", "X-A: b\r\n Host: evil.example\r\n"), 400},
        {"a space before the colon", Get("/", "Host : evil.example\r\n"), 400},
        {"too many header lines", Get("/", headers101), 431},
        {"bad chunks", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab=c\r\n0\r\n\r\n", 400},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 403},
        // No length: no body, answered at once rather than read to the end.
        {"a post without a length", "POST /index.html HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", 404},
        {"one Host", Get("/api/state"), 200},
    };
    for (const Case& c : cases) {
        Raw raw(port);
        ASSERT_TRUE(raw.Send(c.request)) << c.what;
        const Clock::time_point t = Clock::now();
        const std::string answer = raw.ReadAnswer(1000);
        EXPECT_EQ(Status(answer), c.status) << c.what << ": " << answer.substr(0, 200);
        EXPECT_LT(MillisSince(t), 500) << c.what;
    }
    EXPECT_FALSE(fs::exists(out_ / "review.csv")) << "no refused request wrote a mark";
}

TEST_F(ReviewServerLimits, StalledClientsDoNotKeepOthersOut) {
    // A long read timeout: what lets others in is not the stalled ones
    // being timed out.
    auto server = Start(std::chrono::milliseconds(20000));
    const int port = server->Port();
    std::vector<std::unique_ptr<Raw>> stalled;
    // More than any pool of threads, and past the bound for one address.
    for (int i = 0; i < 80; ++i) {
        stalled.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(stalled.back()->Connected());
        ASSERT_TRUE(stalled.back()->Send(i % 2 ? "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX-Slow: "
                                               : "POST /api/mark HTTP/1.1\r\nHost: " + host_ +
                                                     "\r\nContent-Length: 100\r\n\r\nclip="));
    }
    for (int round = 0; round < 3; ++round) {
        const Clock::time_point t = Clock::now();
        AnswersAPage(port);
        EXPECT_LT(MillisSince(t), 500) << "round " << round;
    }
    // The bound per address held: those that waited longest made room,
    // before the new ones were answered; the newer ones are still waited for.
    size_t closed = 0;
    for (size_t i = 0; i < 24; ++i) closed += stalled[i]->ClosedByServer() ? 1 : 0;
    EXPECT_GE(closed, 16u);
    for (size_t i = 24; i < stalled.size(); ++i) EXPECT_FALSE(stalled[i]->ClosedByServer()) << i;
}

TEST_F(ReviewServerLimits, ClientsThatDoNotReadTheirAnswersDoNotKeepOthersOut) {
    auto server = Start();
    const int port = server->Port();
    // More than the sockets' buffers hold: each answer waits on its client.
    std::ofstream(out_ / "big.txt", std::ios::binary) << std::string(size_t(8) << 20, 'b');
    std::vector<std::unique_ptr<Raw>> deaf;
    for (int i = 0; i < 8; ++i) {  // twice the workers the guard starts with
        deaf.push_back(std::make_unique<Raw>(port, 4096));
        ASSERT_TRUE(deaf.back()->Send(Get("/big.txt")));
    }
    ASSERT_TRUE(net::WaitReadable(deaf.back()->Sock(), 2000));  // its answer has begun
    const Clock::time_point t = Clock::now();
    AnswersAPage(port);
    EXPECT_LT(MillisSince(t), 500);
    deaf.clear();  // their answers end at once, and the server with them
}

TEST_F(ReviewServerLimits, ARequestNotWholeWithinTheReadTimeoutIsEnded) {
    auto server = Start(std::chrono::milliseconds(150));
    const int port = server->Port();
    Raw partial(port), idle(port), trickle(port);
    ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: " + host_ + "\r\n"));
    const Clock::time_point t = Clock::now();
    // A byte every 50 ms keeps no request alive past its time.
    ASSERT_TRUE(trickle.Send("G"));
    std::string trickled;
    for (const char c : std::string("ET / HTTP/1.1\r\nHost: ")) {
        if (net::WaitReadable(trickle.Sock(), 50)) break;
        if (!trickle.Send(std::string(1, c))) break;
    }
    trickled = trickle.Read(2000);
    const std::string answer = partial.Read(2000);
    EXPECT_EQ(Status(answer), 408) << answer;
    EXPECT_EQ(Status(trickled), 408) << trickled;
    EXPECT_EQ(idle.Read(2000), "") << "an idle connection is closed, unanswered";
    EXPECT_GE(MillisSince(t), 100);
    EXPECT_LT(MillisSince(t), 1500);
    AnswersAPage(port);
    // One answered request keeps its connection open for the next.
    Raw kept(port);
    ASSERT_TRUE(kept.Send(Get("/api/state")));
    const std::string first = kept.ReadAnswer();
    EXPECT_EQ(Status(first), 200);
    ASSERT_TRUE(kept.Send(Get("/api/state", "Connection: close\r\n")));
    EXPECT_EQ(Status(kept.Read()), 200);
}

TEST_F(ReviewServerLimits, OneServerAFolder) {
    auto first = Start();
    const int port = first->Port();
    ReviewServer second(Options());
    std::string error;
    EXPECT_FALSE(second.Start(&error));
    EXPECT_NE(error.find("another review server is serving " + host::PathText(fs::canonical(out_))),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("pid " + std::to_string(host::ProcessId()) + ", http://127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << error;
    // From the command line: told, and a failure.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    EXPECT_EQ(RunReviewServer(Options(), out, err), 1);
    std::rewind(err);
    char line[1024] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, err));
    EXPECT_NE(std::string(line).find("another review server is serving"), std::string::npos) << line;
    std::fclose(out);
    std::fclose(err);
    AnswersAPage(port);  // the first goes on

    first->Stop();
    auto third = Start();
    EXPECT_GT(third->Port(), 0);
    AnswersAPage(third->Port());
    EXPECT_FALSE(second.Start(&error)) << "refused while the third serves";
}

TEST(ReviewServerRanges, BoundedRanges) {
    using review_server::RangeBounded;
    EXPECT_TRUE(RangeBounded("bytes=0-", 8));
    EXPECT_TRUE(RangeBounded("bytes=0-1, 3-4", 8));
    EXPECT_TRUE(RangeBounded("BYTES=5-9,0-4", 8));  // out of order, apart
    EXPECT_FALSE(RangeBounded("bytes=0-4,4-9", 8));  // one byte twice
    EXPECT_FALSE(RangeBounded("bytes=0-1,3-4,6-7", 2));
    EXPECT_FALSE(RangeBounded("bytes=9-0", 8));
    EXPECT_FALSE(RangeBounded("bytes=-", 8));
    EXPECT_FALSE(RangeBounded("bytes=0-99999999999999999999", 8));
}

}  // namespace
}  // namespace qv::scan::test
