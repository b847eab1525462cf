#include "scan/server/ReviewServer.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/HostIo.h"
#include "platform/HostProcess.h"
#include "model/DetectorFacts.h"
#include "scan/audio/ClipPicture.h"
#include "scan/audio/Decode.h"
#include "scan/core/Files.h"
#include "scan/run/Inputs.h"
#include "scan/server/HttpGuard.h"
#include "scan/audio/Png.h"
#include "scan/journal/ResultFile.h"
#include "scan/journal/ResultStore.h"
#include "scan/review/ReviewMarks.h"
#include "scan/review/ReviewPage.h"
#include "scan/core/StartTime.h"
#include "scan/tables/Tables.h"

namespace qv::scan {

namespace fs = std::filesystem;

namespace review_server {

namespace {
bool OwnHostName(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }
}  // namespace

bool AllowedHost(const std::string& host, int port) {
    std::string suffix(1, ':');
    suffix += std::to_string(port);
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    return OwnHostName(host.substr(0, host.size() - suffix.size()));
}

bool AllowedOrigin(const std::string& origin, int port) {
    const std::string scheme = "http://";
    if (origin.compare(0, scheme.size(), scheme) != 0) return false;
    return AllowedHost(origin.substr(scheme.size()), port);
}

}  // namespace review_server

namespace {

// What the server knows of a detection from the scan's results.
struct ClipInfo {
    std::string recording;  // canonical path
    int channel = 0;
    double begin = 0, end = 0;  // seconds, as the tables give them
    double length = 0;          // of the recording as the detector saw it
};

// The channel its clips were cut from; the first when its options are unknown.
int ChannelOf(const RecordingResult& r) { return r.options ? r.options->channel : 0; }

std::string LoginName() {
    if (std::string name = host::LoginName(); !name.empty()) return name;
    if (const char* user = std::getenv("USER"); user != nullptr && *user) return user;
    return "reviewer";
}

std::string NowIso() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return IsoTime(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

std::string ErrorJson(const std::string& text) { return "{\"error\":" + review::JsonString(text) + "}"; }

// The types of file the page is made of; nothing else in OUTDIR is served.
const char* ContentType(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".wav", "audio/wav"},
        {".png", "image/png"}, {".csv", "text/csv; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [ext, type] : kTypes) {
        const std::string e(ext);
        if (path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return type;
    }
    return nullptr;
}

// The folder's review lock: one server a folder, or each would show only
// its own marks. Beside the lock's byte (Windows locks byte 0 itself) the
// holder says who it is.
constexpr const char* kLockName = ".review.lock";
constexpr size_t kOwnerSize = 48;

void SayOwner(const fs::path& lock, int port) {
    std::fstream f(lock, std::ios::in | std::ios::out | std::ios::binary);
    std::string text = "pid " + std::to_string(host::ProcessId()) + " port " + std::to_string(port) + "\n";
    text.resize(kOwnerSize, ' ');
    if (f.seekp(1)) f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// " (pid N, http://127.0.0.1:P/)" as the holder said it; empty when unsaid.
std::string Owner(const fs::path& lock) {
    std::ifstream f(lock, std::ios::binary);
    std::string text(kOwnerSize, '\0');
    if (!f.seekg(1) || !f.read(text.data(), static_cast<std::streamsize>(text.size()))) return "";
    long long pid = 0;
    int port = 0;
    if (std::sscanf(text.c_str(), "pid %lld port %d", &pid, &port) != 2 || pid <= 0 || port <= 0) return "";
    return " (pid " + std::to_string(pid) + ", http://127.0.0.1:" + std::to_string(port) + "/)";
}

}  // namespace

struct ReviewServer::Impl {
    ReviewServerOptions opt;
    fs::path outdir;  // canonical
    std::string reviewPath;
    std::string reviewer;
    review_server::GuardedServer svr;
    std::thread thread;
    std::unique_ptr<host::FileLock> lock;  // held while it serves
    int port = -1;

    std::mutex mu;  // lines, clips, detections
    std::vector<ReviewMark> lines;
    std::map<std::string, ClipInfo> clips;
    DetectionIndex detections;  // what each line of review.csv marks now
    std::chrono::steady_clock::time_point loaded;

    // One recording held open: a reviewer moving on through a night asks
    // for later stretches of the same file, read on from where it stands.
    std::mutex decodeMu;
    std::unique_ptr<RecordingSource> source;
    std::string sourcePath;
    int sourceChannel = 0;
    uint64_t sourceEnd = 0;  // stream offset it has been read to
    // The player and the picture ask for the same stretch one after the other.
    std::vector<std::pair<std::string, std::vector<int16_t>>> recent;

    void LoadClips() {
        std::vector<std::string> problems;
        std::map<std::string, ClipInfo> fresh;
        const std::vector<RecordingResult> results = LoadResults(host::PathText(outdir), &problems);
        detections = DetectionIndex(results);
        for (const RecordingResult& r : results) {
            if (!r.Usable()) continue;
            const double length = RecordingSeconds(r);
            for (const Detection& d : r.detections) {
                const Span s = DetectionSpan(r, d);
                fresh[d.clip] = ClipInfo{r.absPath, ChannelOf(r), s.begin, s.end, length};
            }
        }
        clips = std::move(fresh);
        loaded = std::chrono::steady_clock::now();
    }

    // A clip of the scan's results; a scan that ran since may have added
    // it, so an unknown clip reloads them (at most once a second).
    std::optional<ClipInfo> FindClip(const std::string& clip) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = clips.find(clip);
        if (it == clips.end() && std::chrono::steady_clock::now() - loaded > std::chrono::seconds(1)) {
            LoadClips();
            it = clips.find(clip);
        }
        if (it == clips.end()) return std::nullopt;
        return it->second;
    }

    // The detection whose clip this is, with its key.
    std::optional<KnownDetection> FindDetection(const std::string& clip) {
        if (!FindClip(clip)) return std::nullopt;
        std::lock_guard<std::mutex> lock(mu);
        const KnownDetection* d = detections.ByClip(clip);
        if (d == nullptr) return std::nullopt;
        return *d;
    }

    // The context in whole samples at the detector's rate, so that the
    // seconds the page is told and the samples it gets agree exactly.
    struct Context {
        int64_t first = 0, count = 0;
        double from = 0, to = 0;
        ClipInfo clip;
    };
    std::optional<Context> ContextOf(const std::string& clip) {
        const std::optional<ClipInfo> c = FindClip(clip);
        if (!c) return std::nullopt;
        const double rate = facts::kSampleRate;
        const int64_t pad = std::llround(opt.contextSeconds * rate);
        const int64_t end = std::llround(std::max(c->length, c->end) * rate);
        Context x;
        x.clip = *c;
        x.first = std::max<int64_t>(0, std::llround(c->begin * rate) - pad);
        const int64_t last = std::min<int64_t>(end, std::llround(c->end * rate) + pad);
        x.count = std::max<int64_t>(0, last - x.first);
        x.from = static_cast<double>(x.first) / rate;
        x.to = static_cast<double>(x.first + x.count) / rate;
        return x;
    }

    // The context of the clip a request names; a 404 when no detection has it.
    std::optional<Context> ContextFor(const httplib::Request& req, httplib::Response& res) {
        const std::string clip = req.get_param_value("clip");
        std::optional<Context> x = ContextOf(clip);
        if (!x) {
            res.status = 404;
            res.set_content(ErrorJson("no detection has the clip " + clip), "application/json");
        }
        return x;
    }

    // The detector's own samples (22050 Hz, 16-bit) of the context.
    bool Samples(const Context& x, std::vector<int16_t>& out, std::string* error) {
        const int64_t first = x.first;
        const int64_t count = x.count;
        out.assign(static_cast<size_t>(count), 0);
        if (count == 0) return true;
        std::lock_guard<std::mutex> lock(decodeMu);
        const std::string key = x.clip.recording + '\n' + std::to_string(x.clip.channel) + '\n' +
                                std::to_string(first) + '\n' + std::to_string(count);
        for (const auto& [k, v] : recent) {
            if (k == key) {
                out = v;
                return true;
            }
        }
        const uint64_t pos = kWaveHeaderSize + static_cast<uint64_t>(first) * 2;
        if (!source || sourcePath != x.clip.recording || sourceChannel != x.clip.channel || pos < sourceEnd) {
            source.reset();
            SourceOptions so;
            so.channel = x.clip.channel;
            so.countFirst = false;  // read on to the end at most: no need to count an MP3 first
            source = RecordingSource::Open(x.clip.recording, so, error);
            if (!source) return false;
            sourcePath = x.clip.recording;
            sourceChannel = x.clip.channel;
        }
        std::vector<unsigned char> bytes(static_cast<size_t>(count) * 2);
        size_t got = 0;
        while (got < bytes.size()) {
            const long long n = source->ReadAt(pos + got, bytes.data() + got, bytes.size() - got);
            if (n < 0) {
                const std::string why = source->Report().error;
                source.reset();
                return Fail(error, x.clip.recording + ": " + why);
            }
            if (n == 0) break;  // the recording ends: silence after
            got += static_cast<size_t>(n);
        }
        sourceEnd = pos + got;
        for (size_t i = 0; i + 1 < got; i += 2) {
            out[i / 2] = static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
        }
        if (recent.size() >= 8) recent.erase(recent.begin());
        recent.emplace_back(key, out);
        return true;
    }

    // Same host, same origin, not framed or fetched by another site.
    bool Allowed(const httplib::Request& req, httplib::Response& res) {
        auto refuse = [&](const std::string& why) {
            res.status = 403;
            res.set_content(ErrorJson(why), "application/json");
            return false;
        };
        if (req.get_header_value_count("Host") > 1) {
            res.status = 400;
            res.set_content(ErrorJson("more than one Host header"), "application/json");
            return false;
        }
        if (!review_server::AllowedHost(req.get_header_value("Host"), port)) {
            return refuse("this server answers only to 127.0.0.1 and localhost at its own port");
        }
        if (req.has_header("Origin") && !review_server::AllowedOrigin(req.get_header_value("Origin"), port)) {
            return refuse("requests from other origins are refused");
        }
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        const std::string mode = req.get_header_value("Sec-Fetch-Mode");
        const std::string dest = req.get_header_value("Sec-Fetch-Dest");
        const bool crossSite = site == "cross-site" || site == "same-site";
        // A link followed from elsewhere may open the page; nothing else
        // from another site may reach it.
        if (crossSite && !(req.method == "GET" && mode == "navigate" && dest == "document")) {
            return refuse("requests from other sites are refused");
        }
        return true;
    }

    // Marks after the first `since` lines of review.csv.
    void GetState(const httplib::Request& req, httplib::Response& res) {
        size_t since = 0;
        if (req.has_param("since")) {
            const std::string s = req.get_param_value("since");
            char* end = nullptr;
            const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
            if (s.empty() || *end != '\0' || s[0] == '-') {
                res.status = 400;
                res.set_content(ErrorJson("since needs a line count"), "application/json");
                return;
            }
            since = static_cast<size_t>(v);
        }
        std::string body;
        {
            std::lock_guard<std::mutex> lock(mu);
            since = std::min(since, lines.size());
            body = "{\"version\":" + std::to_string(lines.size()) + ",\"reviewer\":" + review::JsonString(reviewer) +
                   ",\"context_s\":" + Num(opt.contextSeconds, "%g") + ",\"marks\":[";
            for (size_t i = since; i < lines.size(); ++i) {
                const ReviewMark& m = lines[i];
                // The clip the mark's detection has now, and its name byte
                // for byte (JSON cannot carry bytes that are not UTF-8).
                const KnownDetection* d = detections.Find(m);
                const std::string& clip = d != nullptr ? d->clip : m.clip;
                if (i > since) body += ',';
                body += "{\"clip\":" + review::JsonString(clip) + ",\"id\":" + review::JsonString(review::UrlPath(clip)) +
                        ",\"mark\":" + review::JsonString(m.mark) + ",\"reviewer\":" + review::JsonString(m.reviewer) +
                        ",\"time\":" + review::JsonString(m.time) + '}';
            }
            body += "]}";
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(body, "application/json");
    }

    // One mark, kept in review.csv before it is acknowledged.
    void PostMark(const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        auto bad = [&](int status, const std::string& why) {
            res.status = status;
            res.set_content(ErrorJson(why), "application/json");
        };
        if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
            return bad(415, "marks come as a form (application/x-www-form-urlencoded)");
        }
        // id: the clip's name percent-encoded, so that any bytes reach us.
        std::string clip = req.get_param_value("clip");
        const bool byId = req.has_param("id");
        const std::string mark = req.get_param_value("mark");
        if ((!req.has_param("clip") && !byId) || !req.has_param("mark") || !IsReviewMark(mark) ||
            (byId && !PercentDecode(req.get_param_value("id"), clip))) {
            return bad(400, "a mark needs clip (or id) and mark (call, not_call, unsure or empty)");
        }
        const std::optional<KnownDetection> d = FindDetection(clip);
        if (!d) return bad(404, "no detection has the clip " + clip);
        ReviewMark m = KeyedMark(ReviewMark{clip, mark, reviewer, NowIso(), "", std::nullopt, ""}, *d);
        std::lock_guard<std::mutex> lock(mu);
        std::string error;
        if (!AppendReviewMark(reviewPath, m, &error)) {
            Notice("mark not saved: " + error);
            return bad(500, "mark not saved: " + error);
        }
        lines.push_back(std::move(m));
        res.set_content("{\"version\":" + std::to_string(lines.size()) + "}", "application/json");
    }

    // Where the context of a detection lies, and where to fetch it.
    void GetContext(const httplib::Request& req, httplib::Response& res) {
        const std::string clip = req.get_param_value("clip");
        const std::optional<Context> x = ContextFor(req, res);
        if (!x) return;
        const std::string q = "?clip=" + httplib::detail::encode_query_param(clip);
        using L = SpectrogramLayout;
        const size_t cols = SpectrogramColumns(static_cast<size_t>(x->count));
        res.set_content("{\"from_s\":" + Num(x->from) + ",\"to_s\":" + Num(x->to) + ",\"begin_s\":" +
                            Num(x->clip.begin) + ",\"end_s\":" + Num(x->clip.end) +
                            ",\"audio\":" + review::JsonString("api/context.wav" + q) +
                            ",\"picture\":" + review::JsonString("api/context.png" + q) +
                            ",\"picture_width\":" + std::to_string(L::kMargin + cols) +
                            ",\"picture_height\":" + std::to_string(L::kBins) + "}",
                        "application/json");
    }

    // The samples of the context a request names, handed to then; a 404 or
    // a 422 when there are none.
    void WithSamples(const httplib::Request& req, httplib::Response& res,
                     const std::function<void(const Context&, const std::vector<int16_t>&)>& then) {
        const std::optional<Context> x = ContextFor(req, res);
        if (!x) return;
        std::vector<int16_t> samples;
        std::string error;
        if (!Samples(*x, samples, &error)) {
            res.status = 422;
            res.set_content(ErrorJson("cannot read the recording: " + error), "application/json");
            return;
        }
        then(*x, samples);
    }

    void GetContextWav(const httplib::Request& req, httplib::Response& res) {
        WithSamples(req, res, [&](const Context&, const std::vector<int16_t>& s) {
            unsigned char header[kWaveHeaderSize];
            MakeWaveHeader(static_cast<int64_t>(s.size()), header);
            std::string body(reinterpret_cast<const char*>(header), sizeof header);
            body.reserve(sizeof header + s.size() * 2);
            for (const int16_t v : s) {
                const auto u = static_cast<uint16_t>(v);
                body += static_cast<char>(u & 0xFF);
                body += static_cast<char>(u >> 8);
            }
            res.set_content(body, "audio/wav");
        });
    }

    void GetContextPng(const httplib::Request& req, httplib::Response& res) {
        WithSamples(req, res, [&](const Context& x, const std::vector<int16_t>& s) {
            std::vector<double> v(s.size());
            for (size_t i = 0; i < s.size(); ++i) v[i] = s[i] / 32768.0;
            RgbImage image = RenderSpectrogram(v, facts::kSampleRate, facts::kBandLowHz, facts::kBandHighHz);
            MarkSpan(image, facts::kSampleRate, x.clip.begin - x.from, x.clip.end - x.from);
            std::string png, error;
            if (!EncodePng(image, &png, &error)) {
                res.status = 500;
                res.set_content(ErrorJson(error), "application/json");
                return;
            }
            res.set_content(png, "image/png");
        });
    }

    // The page, its clips, pictures and tables: files inside OUTDIR only.
    void GetFile(const httplib::Request& req, httplib::Response& res) {
        std::string rel = req.path.substr(1);
        if (rel.empty()) rel = "index.html";
        auto refuse = [&](int status, const std::string& why) {
            res.status = status;
            res.set_content(ErrorJson(why), "application/json");
        };
        const char* type = ContentType(rel);
        if (!review::IsSafeRelativePath(rel) || rel[0] == '.' || rel.find("/.") != std::string::npos) {
            return refuse(403, "not a path inside the scan's folder");
        }
        if (type == nullptr) return refuse(404, "not a file of the review page");
        std::error_code ec;
        const fs::path p = fs::canonical(outdir / host::FsPath(rel), ec);
        if (ec || !PathInside(p, outdir)) return refuse(404, "no such file");
        if (!fs::is_regular_file(p, ec)) return refuse(404, "no such file");
        std::string body;
        if (!ReadWholeFile(host::PathText(p), body)) return refuse(404, "cannot read the file");
        if (rel == "index.html") res.set_header("Cache-Control", "no-store");
        res.set_content(body, type);
    }

    void Routes() {
        svr.set_payload_max_length(64 * 1024);
        svr.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                 {"X-Frame-Options", "DENY"},
                                 {"Referrer-Policy", "no-referrer"},
                                 {"Content-Security-Policy",
                                  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
                                  "'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; "
                                  "frame-ancestors 'none'; form-action 'none'; base-uri 'none'"}});
        svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return Allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                     : httplib::Server::HandlerResponse::Handled;
        });
        using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);
        auto route = [this](Handler h) {
            return [this, h](const httplib::Request& req, httplib::Response& res) { (this->*h)(req, res); };
        };
        svr.Get("/api/state", route(&Impl::GetState));
        svr.Post("/api/mark", route(&Impl::PostMark));
        svr.Get("/api/context", route(&Impl::GetContext));
        svr.Get("/api/context.wav", route(&Impl::GetContextWav));
        svr.Get("/api/context.png", route(&Impl::GetContextPng));
        svr.Get(R"(/.*)", route(&Impl::GetFile));
    }

    void Notice(const std::string& text) {
        if (opt.notice) opt.notice(text);
    }
};

ReviewServer::ReviewServer(ReviewServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->opt = std::move(options);
}

ReviewServer::~ReviewServer() { Stop(); }

bool ReviewServer::Start(std::string* error) {
    Impl& m = *impl_;
    std::error_code ec;
    m.outdir = fs::canonical(host::FsPath(m.opt.outdir), ec);
    if (ec || !fs::is_directory(m.outdir, ec)) return Fail(error, m.opt.outdir + ": no such folder");
    if (!fs::is_regular_file(m.outdir / "index.html", ec)) {
        return Fail(error, m.opt.outdir + " has no review page (index.html): scan or --merge first");
    }
    if (!(m.opt.contextSeconds >= 0 && m.opt.contextSeconds <= 60)) {
        return Fail(error, "the context must be 0 to 60 seconds");
    }
    if (m.opt.readTimeout.count() <= 0) {
        return Fail(error, "the read timeout must be above 0");
    }
    m.reviewer = m.opt.reviewer.empty() ? LoginName() : m.opt.reviewer;
    m.reviewPath = host::PathText(m.outdir / kReviewFileName);
    std::string text;
    if (fs::exists(host::FsPath(m.reviewPath), ec)) {
        if (!ReadWholeFile(m.reviewPath, text)) return Fail(error, m.reviewPath + ": cannot read");
        size_t skipped = 0;
        std::string why;
        if (!text.empty() && !ParseReviewFile(text, m.lines, &skipped, &why)) {
            return Fail(error, m.reviewPath + ": " + why);
        }
        if (skipped > 0) {
            m.Notice(m.reviewPath + ": " + std::to_string(skipped) + " line(s) cut short or unreadable, passed over");
        }
    }
    m.LoadClips();
    m.Routes();
    if (!TakeLock(error)) return false;
    if (m.opt.port > 0) {
        if (!m.svr.bind_to_port("127.0.0.1", m.opt.port)) {
            m.lock.reset();
            return Fail(error, "cannot listen on 127.0.0.1:" + std::to_string(m.opt.port) + " (in use?)");
        }
        m.port = m.opt.port;
    } else {
        m.port = m.svr.bind_to_any_port("127.0.0.1");
        if (m.port <= 0) {
            m.lock.reset();
            return Fail(error, "cannot listen on 127.0.0.1");
        }
    }
    if (m.lock) SayOwner(m.outdir / kLockName, m.port);
    review_server::HttpLimits limits;
    limits.readTimeout = m.opt.readTimeout;
    m.svr.BeginGuard(limits);
    m.thread = std::thread([&m] { m.svr.listen_after_bind(); });
    return true;
}

int ReviewServer::Port() const { return impl_->port; }

void ReviewServer::Stop() {
    if (!impl_) return;
    impl_->svr.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->svr.EndGuard();
    impl_->lock.reset();
}

bool ReviewServer::TakeLock(std::string* error) {
    Impl& m = *impl_;
    const fs::path path = m.outdir / kLockName;
    auto lock = std::make_unique<host::FileLock>();
    std::string why;
    switch (lock->Take(host::PathText(path), false, &why)) {
        case host::FileLock::Result::kHeld: m.lock = std::move(lock); return true;
        case host::FileLock::Result::kBusy:
            return Fail(error, "another review server is serving " + host::PathText(m.outdir) + Owner(path) +
                                   "; each would show only its own marks: open that one, or end it first");
        case host::FileLock::Result::kFailed:
            // A folder that cannot be locked (read-only, a file system
            // without locks) can still be looked through.
            m.Notice(why + ": a second review server on this folder would not be refused");
            return true;
    }
    return true;
}

int RunReviewServer(const ReviewServerOptions& options, std::FILE* out, std::FILE* err) {
    // Before the server's threads start: they must not take the stop.
    host::BlockStopRequests();
    ReviewServerOptions withNotices = options;
    if (!withNotices.notice) {
        withNotices.notice = [err](const std::string& text) {
            std::fprintf(err, "quelvarn5-scan: %s\n", text.c_str());
        };
    }
    ReviewServer server(std::move(withNotices));
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(err, "quelvarn5-scan: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(out, "review at http://127.0.0.1:%d/ (Ctrl-C ends it); marks are kept in %s\n", server.Port(),
                 host::PathText(host::FsPath(options.outdir) / kReviewFileName).c_str());
    std::fflush(out);
    host::WaitForStopRequest();
    server.Stop();
    return 0;
}

}  // namespace qv::scan
