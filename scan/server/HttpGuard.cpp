#include "scan/server/HttpGuard.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "scan/server/Socket.h"

namespace qv::scan::review_server {

namespace {

using Clock = std::chrono::steady_clock;

bool Same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decimal digits only, short enough not to overflow.
bool Number(std::string_view s, unsigned long long* value) {
    if (s.empty() || s.size() > 18) return false;
    unsigned long long v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *value = v;
    return true;
}

const char* Reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        default: return "Error";
    }
}

// A chunked body taken in as it comes, never more of it than the limit.
class Dechunk {
public:
    enum class Step { kMore, kDone, kBad, kTooLarge, kTrailersTooLarge };

    // Takes what it can of `in` (erasing it), the data going to body.
    Step Take(std::string& in, std::string& body, const HttpLimits& limits) {
        size_t i = 0;
        Step step = Step::kMore;
        while (i < in.size() && step == Step::kMore) {
            if (state_ == State::kData) {
                const size_t n = static_cast<size_t>(std::min<unsigned long long>(left_, in.size() - i));
                body.append(in, i, n);
                i += n;
                left_ -= n;
                if (left_ == 0) state_ = State::kDataEnd;
                continue;
            }
            const size_t nl = in.find('\n', i);
            const size_t n = (nl == std::string::npos ? in.size() : nl + 1) - i;
            // A size line is a few digits and perhaps an extension; trailers
            // are bounded as the head is.
            const size_t cap = state_ == State::kTrailer ? limits.maxHead : 4096;
            if (line_.size() + n > cap || trailers_ + line_.size() + n > limits.maxHead) {
                step = state_ == State::kTrailer ? Step::kTrailersTooLarge : Step::kBad;
                break;
            }
            line_.append(in, i, n);
            i += n;
            if (nl == std::string::npos) break;
            step = Line(body, limits);
            line_.clear();
        }
        in.erase(0, i);
        return step;
    }

private:
    enum class State { kSize, kData, kDataEnd, kTrailer };

    Step Line(const std::string& body, const HttpLimits& limits) {
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return Step::kBad;
        const std::string_view text(line_.data(), line_.size() - 2);
        switch (state_) {
            case State::kDataEnd:
                if (!text.empty()) return Step::kBad;
                state_ = State::kSize;
                return Step::kMore;
            case State::kTrailer:
                if (text.empty()) return Step::kDone;
                trailers_ += line_.size();
                return Step::kMore;
            case State::kSize: {
                size_t digits = 0;
                unsigned long long size = 0;
                while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits]))) {
                    if (digits == 15) return Step::kBad;
                    const char c = text[digits];
                    size = size * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
                    ++digits;
                }
                const std::string_view rest = Trim(text.substr(digits));
                if (digits == 0 || (!rest.empty() && rest[0] != ';')) return Step::kBad;
                if (size == 0) {
                    state_ = State::kTrailer;
                } else if (size > limits.maxBody - std::min(limits.maxBody, body.size())) {
                    return Step::kTooLarge;
                } else {
                    left_ = size;
                    state_ = State::kData;
                }
                return Step::kMore;
            }
            case State::kData: break;
        }
        return Step::kBad;
    }

    State state_ = State::kSize;
    std::string line_;
    unsigned long long left_ = 0;
    size_t trailers_ = 0;
};

struct Conn {
    net::Socket sock = net::kNoSocket;
    std::string peer, local;
    int peerPort = 0, localPort = 0;
    std::string in;     // received, not yet handed on
    size_t scanned = 0;  // the head's end is looked for from here
    bool inBody = false;
    RequestHead head;
    Dechunk dechunk;
    std::string body;
    std::string request;  // whole, for the library
    bool draining = false;  // refused: what still comes is read and dropped
    size_t drained = 0;
    Clock::time_point deadline;
    size_t served = 0;
};

// One whole request to the library; the answer goes straight to the socket.
class ConnStream : public httplib::Stream {
public:
    ConnStream(const Conn& c, int writeTimeoutMs) : c_(c), writeMs_(writeTimeoutMs) {}
    bool is_readable() const override { return at_ < c_.request.size(); }
    bool is_writable() const override { return net::WaitWritable(c_.sock, writeMs_); }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, c_.request.size() - at_);
        std::memcpy(ptr, c_.request.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            if (!net::WaitWritable(c_.sock, writeMs_)) return -1;
            const long long n = net::Send(c_.sock, ptr + done, size - done);
            if (n < 0) return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.peer;
        port = c_.peerPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.local;
        port = c_.localPort;
    }
    socket_t socket() const override { return c_.sock; }

private:
    const Conn& c_;
    int writeMs_;
    size_t at_ = 0;
};

int Millis(std::chrono::milliseconds d) { return static_cast<int>(std::clamp<long long>(d.count(), 1, 3600000)); }

}  // namespace

RequestHead CheckRequestHead(std::string_view head, const HttpLimits& limits) {
    RequestHead r;
    auto refuse = [&](int status, std::string why) {
        r.status = status;
        r.why = std::move(why);
        r.text.clear();
        return r;
    };
    // The library skips a line without CR LF and reads on; a header it
    // would not see must not be passed over here either.
    for (size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (c == '\0') return refuse(400, "a NUL in the request's head");
        if (c == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return refuse(400, "a bare CR in the request's head");
        if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return refuse(400, "a bare LF in the request's head");
    }
    size_t pos = head.find("\r\n");
    if (pos == 0 || pos == std::string_view::npos) return refuse(400, "no request line");
    r.text.append(head.substr(0, pos)).append("\r\n");
    pos += 2;
    size_t lines = 0, hosts = 0, lengths = 0, codings = 0, ranges = 0;
    std::string_view length, coding, rangeLine, rangeValue;
    bool ended = false;
    while (!ended && pos < head.size()) {
        const size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) break;
        const std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) {
            ended = true;
            break;
        }
        if (++lines > limits.maxHeaderLines) {
            return refuse(431, "more than " + std::to_string(limits.maxHeaderLines) + " header lines");
        }
        if (line[0] == ' ' || line[0] == '\t') return refuse(400, "a folded header line");
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return refuse(400, "a header line without a name");
        const std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) return refuse(400, "a space in a header's name");
        const std::string_view value = Trim(line.substr(colon + 1));
        if (Same(name, "Host")) {
            ++hosts;
        } else if (Same(name, "Content-Length")) {
            ++lengths;
            length = value;
            continue;  // given again below, as the body's length
        } else if (Same(name, "Transfer-Encoding")) {
            ++codings;
            coding = value;
            continue;  // the library gets the body whole
        } else if (Same(name, "Range")) {
            ++ranges;
            rangeLine = line;
            rangeValue = value;
            continue;
        } else if (Same(name, "Expect") && Same(value, "100-continue")) {
            r.expectContinue = true;  // answered here, before the body
            continue;
        }
        r.text.append(line).append("\r\n");
    }
    if (!ended) return refuse(400, "a head without its empty line");
    // Two of these are two readings of one request (one for us, another for
    // a proxy or cache between): refused rather than guessed.
    if (hosts > 1) return refuse(400, "more than one Host header");
    if (lengths > 1) return refuse(400, "more than one Content-Length header");
    if (codings > 0 && lengths > 0) return refuse(400, "both Transfer-Encoding and Content-Length");
    if (codings > 1) return refuse(400, "more than one Transfer-Encoding header");
    if (codings == 1) {
        if (!Same(coding, "chunked")) return refuse(501, "only the chunked transfer coding is taken");
        r.chunked = true;
    }
    if (lengths == 1) {
        if (!Number(length, &r.length)) return refuse(400, "Content-Length is not a length");
        if (r.length > limits.maxBody) {
            return refuse(413, "a request body is at most " + std::to_string(limits.maxBody) + " bytes");
        }
    }
    if (ranges == 1 && RangeBounded(rangeValue, limits.maxRanges)) r.text.append(rangeLine).append("\r\n");
    return r;
}

bool RangeBounded(std::string_view value, size_t maxRanges) {
    constexpr std::string_view kUnit = "bytes=";
    if (value.size() < kUnit.size() || !Same(value.substr(0, kUnit.size()), kUnit)) return false;
    value.remove_prefix(kUnit.size());
    std::vector<std::pair<unsigned long long, unsigned long long>> closed;
    size_t count = 0;
    bool allClosed = true;
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view part = Trim(value.substr(0, comma));
        if (++count > maxRanges) return false;
        const size_t dash = part.find('-');
        if (dash == std::string_view::npos) return false;
        unsigned long long first = 0, last = 0;
        const bool hasFirst = dash > 0, hasLast = dash + 1 < part.size();
        if (hasFirst && !Number(part.substr(0, dash), &first)) return false;
        if (hasLast && !Number(part.substr(dash + 1), &last)) return false;
        if (!hasFirst && !hasLast) return false;
        if (hasFirst && hasLast) {
            if (first > last) return false;
            closed.emplace_back(first, last);
        } else {
            allClosed = false;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (count == 1) return true;
    // Parts that overlap, or whose place depends on the length, could ask
    // for the same bytes over and over.
    if (!allClosed) return false;
    std::sort(closed.begin(), closed.end());
    for (size_t i = 1; i < closed.size(); ++i) {
        if (closed[i].first <= closed[i - 1].second) return false;
    }
    return true;
}

struct GuardedServer::Guard {
    // What a refused client may still send while its answer reaches it
    // (a browser reads the answer only once it has sent its request).
    static constexpr size_t kDrainBytes = 1 << 20;
    static constexpr std::chrono::milliseconds kDrainTime{1000};

    enum class Outcome { kKeep, kDrop, kWhole };

    struct Arrival {
        std::unique_ptr<Conn> conn;
        bool fresh = false;  // a new connection, not one answered and kept
    };
    struct Job {
        std::unique_ptr<Conn> conn;
    };

    GuardedServer& owner;
    HttpLimits limits;
    net::Waker waker;

    std::mutex mu;  // everything below up to `waiting`
    std::condition_variable work;
    std::vector<Arrival> incoming;
    std::deque<Job> jobs;
    std::map<std::string, size_t> perAddress;  // connections held, by peer
    size_t held = 0;
    size_t idle = 0;  // workers waiting for a job
    bool stopping = false;

    std::list<std::unique_ptr<Conn>> waiting;  // the reception's own, oldest first
    std::thread reception;
    std::vector<std::thread> workers;  // started by the constructor and the reception

    Guard(GuardedServer& o, const HttpLimits& l) : owner(o), limits(l) {
        limits.perAddress = std::max<size_t>(2, limits.perAddress);
        limits.maxConnections = std::max(limits.perAddress, limits.maxConnections);
        limits.workers = std::clamp<size_t>(limits.workers, 1, limits.perAddress - 1);
        limits.maxWorkers = std::clamp(limits.maxWorkers, limits.workers, limits.perAddress - 1);
        for (size_t i = 0; i < limits.workers; ++i) {
            workers.emplace_back([this] { Work(); });
        }
        reception = std::thread([this] { Receive(); });
    }

    void End() {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (stopping) return;
            stopping = true;
        }
        work.notify_all();
        waker.Poke();
        if (reception.joinable()) reception.join();
        for (std::thread& t : workers) t.join();
        std::vector<Arrival> left;
        {
            std::lock_guard<std::mutex> lock(mu);
            left.swap(incoming);
        }
        for (Arrival& a : left) Drop(std::move(a.conn), !a.fresh);
    }

    void Take(net::Socket sock) {
        auto c = std::make_unique<Conn>();
        c->sock = sock;
        net::PeerAddress(sock, &c->peer, &c->peerPort);
        net::LocalAddress(sock, &c->local, &c->localPort);
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!stopping) {
                incoming.push_back({std::move(c), true});
                c.reset();
            }
        }
        if (c) {
            net::Close(sock);
            return;
        }
        waker.Poke();
    }

    // Closes a connection; counted ones leave the counts.
    void Drop(std::unique_ptr<Conn> c, bool counted = true) {
        if (!c) return;
        net::Close(c->sock);
        if (!counted) return;
        std::lock_guard<std::mutex> lock(mu);
        auto it = perAddress.find(c->peer);
        if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
        --held;
    }

    size_t HeldFrom(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = perAddress.find(peer);
        return it == perAddress.end() ? 0 : it->second;
    }
    size_t Held() {
        std::lock_guard<std::mutex> lock(mu);
        return held;
    }

    // A new connection past a bound takes the place of the one that has
    // waited longest for its request (from the same address first): a
    // client holding many connections open cannot keep a new one out.
    // A request not yet begun is the next to go; those being answered are
    // fewer than either bound (maxWorkers), so room can always be made.
    bool Admit(Conn& c) {
        const auto samePeer = [&](const Conn& w) { return w.peer == c.peer; };
        const auto any = [](const Conn&) { return true; };
        while (HeldFrom(c.peer) >= limits.perAddress) {
            if (!Evict(samePeer)) return false;
        }
        while (Held() >= limits.maxConnections) {
            if (!Evict(any)) return false;
        }
        std::lock_guard<std::mutex> lock(mu);
        ++perAddress[c.peer];
        ++held;
        return true;
    }

    template <typename Which>
    bool Evict(const Which& which) {
        auto it = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return which(*w); });
        if (it != waiting.end()) {
            Drop(std::move(*it));
            waiting.erase(it);
            return true;
        }
        std::unique_ptr<Conn> queued;
        {
            std::lock_guard<std::mutex> lock(mu);
            auto j = std::find_if(jobs.begin(), jobs.end(), [&](const Job& job) { return which(*job.conn); });
            if (j == jobs.end()) return false;
            queued = std::move(j->conn);
            jobs.erase(j);
        }
        Drop(std::move(queued));
        return true;
    }

    void Adopt(Arrival a) {
        Conn& c = *a.conn;
        if (a.fresh && !Admit(c)) return Drop(std::move(a.conn), false);
        c.deadline = Clock::now() + limits.readTimeout;
        // A request that came behind the one answered may be whole already.
        const Outcome o = c.in.empty() ? Outcome::kKeep : Advance(c);
        Settle(std::move(a.conn), o);
    }

    // Puts a connection where its outcome says.
    void Settle(std::unique_ptr<Conn> c, Outcome o) {
        if (o == Outcome::kDrop) return Drop(std::move(c));
        if (o == Outcome::kKeep) {
            waiting.push_back(std::move(c));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            jobs.push_back({std::move(c)});
            if (idle < jobs.size() && workers.size() < limits.maxWorkers) workers.emplace_back([this] { Work(); });
        }
        work.notify_one();
    }

    // Sends a short answer without waiting: the reception never blocks.
    static bool SendNow(const Conn& c, const std::string& text) {
        return net::WaitWritable(c.sock, 0) && net::Send(c.sock, text.data(), text.size()) == static_cast<long long>(text.size());
    }

    Outcome Refuse(Conn& c, int status, const std::string& why) {
        const std::string body = "{\"error\":\"" + why + "\"}";
        const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        if (!SendNow(c, text)) return Outcome::kDrop;
        net::ShutdownSend(c.sock);
        c.draining = true;
        c.in.clear();
        c.in.shrink_to_fit();
        c.body.clear();
        c.body.shrink_to_fit();
        c.deadline = Clock::now() + std::min<std::chrono::milliseconds>(limits.readTimeout, kDrainTime);
        return Outcome::kKeep;
    }

    Outcome Advance(Conn& c) {
        if (!c.inBody) {
            const size_t end = c.in.find("\r\n\r\n", c.scanned >= 3 ? c.scanned - 3 : 0);
            if (end == std::string::npos || end + 4 > limits.maxHead) {
                if (end == std::string::npos && c.in.size() <= limits.maxHead) {
                    c.scanned = c.in.size();
                    return Outcome::kKeep;
                }
                return Refuse(c, 431, "a request's head is at most " + std::to_string(limits.maxHead) + " bytes");
            }
            c.head = CheckRequestHead(std::string_view(c.in).substr(0, end + 4), limits);
            if (c.head.status != 0) return Refuse(c, c.head.status, c.head.why);
            c.in.erase(0, end + 4);
            c.scanned = 0;
            c.inBody = true;
            c.dechunk = Dechunk();
            c.body.clear();
            if (c.head.expectContinue && (c.head.chunked || c.head.length > 0) &&
                !SendNow(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
                return Outcome::kDrop;
            }
        }
        if (c.head.chunked) {
            switch (c.dechunk.Take(c.in, c.body, limits)) {
                case Dechunk::Step::kMore: return Outcome::kKeep;
                case Dechunk::Step::kBad: return Refuse(c, 400, "a chunked body that is not one");
                case Dechunk::Step::kTooLarge:
                    return Refuse(c, 413, "a request body is at most " + std::to_string(limits.maxBody) + " bytes");
                case Dechunk::Step::kTrailersTooLarge:
                    return Refuse(c, 431, "a request's trailers are at most " + std::to_string(limits.maxHead) + " bytes");
                case Dechunk::Step::kDone: break;
            }
        } else {
            if (c.in.size() < c.head.length) return Outcome::kKeep;
            c.body.assign(c.in, 0, static_cast<size_t>(c.head.length));
            c.in.erase(0, static_cast<size_t>(c.head.length));
        }
        c.request = std::move(c.head.text);
        c.request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
        c.request += c.body;
        c.body.clear();
        c.inBody = false;
        return Outcome::kWhole;
    }

    Outcome Read(Conn& c) {
        char buf[16384];
        const long long n = net::Receive(c.sock, buf, sizeof buf);
        if (n <= 0) return Outcome::kDrop;
        if (c.draining) {
            c.drained += static_cast<size_t>(n);
            return c.drained > kDrainBytes ? Outcome::kDrop : Outcome::kKeep;
        }
        c.in.append(buf, static_cast<size_t>(n));
        return Advance(c);
    }

    Outcome Expire(Conn& c) {
        if (!c.draining && (c.inBody || !c.in.empty())) {
            Refuse(c, 408, "the request did not come whole within " + std::to_string(limits.readTimeout.count()) + " ms");
        }
        return Outcome::kDrop;
    }

    void Receive() {
        std::vector<net::Watch> watches;
        for (;;) {
            std::vector<Arrival> arrived;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (stopping) break;
                arrived.swap(incoming);
            }
            for (Arrival& a : arrived) Adopt(std::move(a));
            Clock::time_point next = Clock::now() + std::chrono::seconds(1);
            watches.assign(1, net::Watch{waker.Sock()});
            for (const auto& c : waiting) {
                watches.push_back(net::Watch{c->sock});
                next = std::min(next, c->deadline);
            }
            int timeout = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1, 0, 1000));
            if (!waker.Usable()) timeout = std::min(timeout, 20);  // new connections seen soon all the same
            if (!net::WaitAnyReadable(watches.data() + (waker.Usable() ? 0 : 1),
                                      watches.size() - (waker.Usable() ? 0 : 1), timeout)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (watches[0].ready) waker.Drain();
            const Clock::time_point now = Clock::now();
            size_t i = 1;
            for (auto it = waiting.begin(); it != waiting.end(); ++i) {
                Conn& c = **it;
                Outcome o = watches[i].ready ? Read(c) : Outcome::kKeep;
                // Checked even when bytes keep coming: a client sending
                // steadily gets no more time than one that stalls.
                if (o == Outcome::kKeep && now >= c.deadline) o = Expire(c);
                if (o == Outcome::kKeep) {
                    ++it;
                    continue;
                }
                std::unique_ptr<Conn> owned = std::move(*it);
                it = waiting.erase(it);
                Settle(std::move(owned), o);
            }
        }
        for (auto& c : waiting) Drop(std::move(c));
        waiting.clear();
    }

    void Work() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mu);
                ++idle;
                work.wait(lock, [&] { return stopping || !jobs.empty(); });
                --idle;
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            Conn& c = *job.conn;
            ConnStream strm(c, Millis(limits.writeTimeout));
            bool closed = false;
            const bool last = c.served + 1 >= std::max<size_t>(1, owner.keep_alive_max_count_);
            const bool ok = owner.Answer(strm, last, closed);
            ++c.served;
            c.request.clear();
            c.request.shrink_to_fit();
            if (!ok || closed || last) {
                Drop(std::move(job.conn));
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mu);
                if (!stopping) incoming.push_back({std::move(job.conn), false});
            }
            if (job.conn) {
                Drop(std::move(job.conn));
            } else {
                waker.Poke();
            }
        }
    }
};

namespace {
// The library's accept loop runs each connection's task at once: all it
// does is hand the connection to the guard.
class AtOnce : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};
}  // namespace

GuardedServer::GuardedServer() { new_task_queue = [] { return new AtOnce; }; }

void GuardedServer::BeginGuard(const HttpLimits& limits) {
    if (guard_) return;
    const auto read = std::chrono::duration_cast<std::chrono::microseconds>(limits.readTimeout).count();
    const auto write = std::chrono::duration_cast<std::chrono::microseconds>(limits.writeTimeout).count();
    set_read_timeout(static_cast<time_t>(read / 1000000), static_cast<time_t>(read % 1000000));
    set_write_timeout(static_cast<time_t>(write / 1000000), static_cast<time_t>(write % 1000000));
    set_payload_max_length(limits.maxBody);
    // The library listens with a backlog of 5: a burst of connections past
    // it waits out a retransmission (a second or more) before the guard
    // sees it. Listening again widens it where the system allows (Linux;
    // Windows keeps the first backlog).
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
    guard_ = std::make_unique<Guard>(*this, limits);
}

GuardedServer::~GuardedServer() { EndGuard(); }

void GuardedServer::EndGuard() {
    if (guard_) guard_->End();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    if (!guard_) {
        net::Close(sock);
        return false;
    }
    guard_->Take(sock);
    return true;
}

bool GuardedServer::Answer(httplib::Stream& strm, bool closeConnection, bool& connectionClosed) {
    return process_request(strm, closeConnection, connectionClosed, nullptr);
}

}  // namespace qv::scan::review_server
