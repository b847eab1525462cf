// gen_recording: writes a deterministic test recording for quelvarn5, a PCM
// wave file with a background and a list of sound events at given times.
// Same arguments, same bytes: the noise comes from a seeded generator of our
// own rather than from std:: distributions, whose output varies by library.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/HostIo.h"
#include "platform/HostSystem.h"
#include "platform/RoundedMath.h"

namespace {

const char* const kUsage =
    "usage: gen_recording [options] OUTPUT.wav\n"
    "\n"
    "Writes a mono PCM wave recording with a background and sound events.\n"
    "Times and durations are in seconds; amplitudes are fractions of full\n"
    "scale (1.0 = full scale). The same arguments always give the same file.\n"
    "\n"
    "options:\n"
    "  --duration SEC        length of the recording (default 10)\n"
    "  --rate HZ             sample rate (default 22050)\n"
    "  --bits 8|16           sample width (default 16)\n"
    "  --channels N          channel count, every channel the same (default 1)\n"
    "  --seed N              seed of the noise generator (default 1)\n"
    "  --noise KIND[,RMS]    background: none, white or pink, at the given RMS\n"
    "                        level (default none; RMS default 0.01)\n"
    "  --call T[,DUR[,FREQ[,MOD[,AMP]]]]\n"
    "                        a synthetic call starting at T: a FREQ Hz carrier\n"
    "                        (default 4750) whose amplitude is modulated at MOD\n"
    "                        Hz (default 67.5) to full depth, lasting DUR\n"
    "                        (default 0.2) under a smooth envelope with 10 ms\n"
    "                        raised-cosine ramps, peak amplitude AMP (default\n"
    "                        0.5). MOD 0 gives an unmodulated tone.\n"
    "  --tone T[,DUR[,FREQ[,AMP]]]\n"
    "                        an unmodulated tone (defaults 0.2, 4750, 0.5)\n"
    "  --calls N,EVERY,START[,DUR[,FREQ[,MOD[,AMP]]]]\n"
    "                        N calls, one every EVERY seconds from START\n"
    "  --scenario FILE       read further options from FILE, one per line,\n"
    "                        the leading \"--\" optional; # starts a comment\n"
    "  --list                print the events with their sample positions\n"
    "  --help                print this text\n"
    "\n"
    "Samples are rounded to the nearest integer and clipped to the sample\n"
    "range. Events may overlap; they are added.\n"
    "\n"
    "example: gen_recording --duration 30 --noise white,0.01 \\\n"
    "           --calls 5,2,3 --tone 20,0.3,1000 --call 25,0.2,4750,30 rec.wav\n";

struct Event {
    double start = 0.0;
    double duration = 0.2;
    double freq = 4750.0;
    double mod = 67.5;  // 0: unmodulated
    double amp = 0.5;
};

struct Scenario {
    double duration = 10.0;
    double rate = 22050.0;
    int bits = 16;
    int channels = 1;
    uint64_t seed = 1;
    std::string noise = "none";
    double noiseRms = 0.01;
    std::vector<Event> events;
    bool list = false;
    std::string output;
};

// splitmix64: small, fast, and the same on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * (2.0 / 9007199254740992.0) - 1.0; }

private:
    uint64_t state_;
};

bool Fail(const std::string& text) {
    std::fprintf(stderr, "gen_recording: %s\n", text.c_str());
    return false;
}

bool ParseNumbers(const std::string& text, std::vector<double>& out) {
    out.clear();
    std::string item;
    std::stringstream in(text);
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(item.c_str(), &end);
        if (item.empty() || end == item.c_str() || *end != '\0' || errno != 0 || !std::isfinite(v))
            return false;
        out.push_back(v);
    }
    return !out.empty();
}

bool ParseArgs(const std::vector<std::string>& args, Scenario& sc, int depth);

bool ReadScenarioFile(const std::string& path, Scenario& sc, int depth) {
    if (depth > 4) return Fail("scenario files nested too deeply");
    std::ifstream in(qv::host::FsPath(path));
    if (!in) return Fail("cannot read scenario file " + path);
    std::vector<std::string> args;
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::stringstream words(line);
        std::string word;
        bool first = true;
        while (words >> word) {
            if (first && word.rfind("--", 0) != 0) word = "--" + word;
            first = false;
            args.push_back(word);
        }
    }
    return ParseArgs(args, sc, depth + 1);
}

bool ParseArgs(const std::vector<std::string>& args, Scenario& sc, int depth) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) return Fail("option " + a + " needs a value");
            v = args[++i];
            return true;
        };
        std::string v;
        std::vector<double> n;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--list") {
            sc.list = true;
        } else if (a == "--duration" || a == "--rate" || a == "--bits" || a == "--channels" ||
                   a == "--seed") {
            if (!value(v) || !ParseNumbers(v, n) || n.size() != 1)
                return Fail("bad value for " + a + ": " + v);
            if (a == "--duration") {
                if (n[0] < 0.0 || n[0] > 48.0 * 3600.0) return Fail("duration out of range");
                sc.duration = n[0];
            } else if (a == "--rate") {
                if (n[0] < 1.0 || n[0] > 384000.0) return Fail("rate out of range");
                sc.rate = n[0];
            } else if (a == "--bits") {
                if (n[0] != 8.0 && n[0] != 16.0) return Fail("bits must be 8 or 16");
                sc.bits = static_cast<int>(n[0]);
            } else if (a == "--channels") {
                if (n[0] < 1.0 || n[0] > 8.0 || n[0] != std::floor(n[0]))
                    return Fail("channels must be 1 to 8");
                sc.channels = static_cast<int>(n[0]);
            } else {
                if (n[0] < 0.0 || n[0] > 1e18 || n[0] != std::floor(n[0]))
                    return Fail("seed must be a non-negative integer");
                sc.seed = static_cast<uint64_t>(n[0]);
            }
        } else if (a == "--noise") {
            if (!value(v)) return false;
            size_t comma = v.find(',');
            sc.noise = v.substr(0, comma);
            if (sc.noise != "none" && sc.noise != "white" && sc.noise != "pink")
                return Fail("noise kind must be none, white or pink");
            if (comma != std::string::npos) {
                if (!ParseNumbers(v.substr(comma + 1), n) || n.size() != 1 || n[0] < 0.0 || n[0] > 1.0)
                    return Fail("bad noise level: " + v);
                sc.noiseRms = n[0];
            }
        } else if (a == "--call" || a == "--tone") {
            if (!value(v) || !ParseNumbers(v, n)) return Fail("bad value for " + a + ": " + v);
            Event e;
            if (a == "--call") {
                if (n.size() > 5) return Fail("too many values for --call: " + v);
                double* f[] = {&e.start, &e.duration, &e.freq, &e.mod, &e.amp};
                for (size_t k = 0; k < n.size(); ++k) *f[k] = n[k];
            } else {
                if (n.size() > 4) return Fail("too many values for --tone: " + v);
                e.mod = 0.0;
                double* f[] = {&e.start, &e.duration, &e.freq, &e.amp};
                for (size_t k = 0; k < n.size(); ++k) *f[k] = n[k];
            }
            sc.events.push_back(e);
        } else if (a == "--calls") {
            if (!value(v) || !ParseNumbers(v, n) || n.size() < 3 || n.size() > 7)
                return Fail("bad value for --calls: " + v);
            if (n[0] < 0.0 || n[0] > 1e6 || n[0] != std::floor(n[0]))
                return Fail("bad call count: " + v);
            Event proto;
            double* f[] = {&proto.duration, &proto.freq, &proto.mod, &proto.amp};
            for (size_t k = 3; k < n.size(); ++k) *f[k - 3] = n[k];
            for (int k = 0; k < static_cast<int>(n[0]); ++k) {
                Event e = proto;
                e.start = n[2] + k * n[1];
                sc.events.push_back(e);
            }
        } else if (a == "--scenario") {
            if (!value(v) || !ReadScenarioFile(v, sc, depth)) return false;
        } else if (!a.empty() && a[0] == '-') {
            return Fail("unknown option " + a + " (see --help)");
        } else {
            if (!sc.output.empty()) return Fail("more than one output file given");
            sc.output = a;
        }
    }
    return true;
}

bool CheckEvents(const Scenario& sc) {
    for (const Event& e : sc.events) {
        if (e.start < 0.0 || e.duration <= 0.0 || e.freq < 0.0 || e.mod < 0.0 || e.amp < 0.0 ||
            e.amp > 1.0 || e.start > 48.0 * 3600.0 || e.duration > 3600.0)
            return Fail("an event has a negative time, a non-positive duration or an amplitude outside 0..1");
        if (e.freq >= sc.rate / 2.0) return Fail("an event's frequency is at or above half the rate");
    }
    return true;
}

// Raised-cosine ramps of 10 ms (or a third of a short event) at both ends.
double Envelope(double t, double duration) {
    double ramp = std::fmin(0.010, duration / 3.0);
    double pi = 3.14159265358979323846;
    if (t < ramp) return 0.5 - 0.5 * qv::rounded::Cos(pi * t / ramp);
    if (t > duration - ramp) return 0.5 - 0.5 * qv::rounded::Cos(pi * (duration - t) / ramp);
    return 1.0;
}

void AddEvent(std::vector<double>& x, double rate, const Event& e) {
    const double twoPi = 6.28318530717958647692;
    int64_t first = static_cast<int64_t>(std::ceil(e.start * rate));
    int64_t last = static_cast<int64_t>(std::floor((e.start + e.duration) * rate));
    int64_t size = static_cast<int64_t>(x.size());
    for (int64_t i = first; i <= last && i < size; ++i) {
        double t = i / rate - e.start;
        if (t < 0.0 || t > e.duration) continue;
        double a = e.amp * Envelope(t, e.duration);
        // Full-depth modulation starting at its minimum, so the band energy
        // swings at the modulation rate.
        if (e.mod > 0.0) a *= 0.5 - 0.5 * qv::rounded::Cos(twoPi * e.mod * t);
        x[static_cast<size_t>(i)] += a * qv::rounded::Sin(twoPi * e.freq * t);
    }
}

void AddNoise(std::vector<double>& x, const Scenario& sc) {
    if (sc.noise == "none" || sc.noiseRms == 0.0) return;
    Rng rng(sc.seed);
    if (sc.noise == "white") {
        // Uniform noise in [-1, 1) has an RMS of 1/sqrt(3).
        double scale = sc.noiseRms * std::sqrt(3.0);
        for (double& v : x) v += scale * rng.Uniform();
        return;
    }
    // Pink: sum of 16 white rows, row k refreshed every 2^k samples (Voss).
    const int rows = 16;
    double row[rows] = {};
    double sum = 0.0;
    for (int k = 0; k < rows; ++k) {
        row[k] = rng.Uniform();
        sum += row[k];
    }
    // RMS of the sum of 17 uniforms is sqrt(17/3).
    double scale = sc.noiseRms / std::sqrt(17.0 / 3.0);
    for (size_t i = 0; i < x.size(); ++i) {
        if (i > 0) {
            int k = 0;
            size_t n = i;
            while (k < rows - 1 && (n & 1u) == 0) {
                n >>= 1;
                ++k;
            }
            sum -= row[k];
            row[k] = rng.Uniform();
            sum += row[k];
        }
        x[i] += scale * (sum + rng.Uniform());
    }
}

void PutLe(std::vector<unsigned char>& b, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) b.push_back(static_cast<unsigned char>((v >> (8 * k)) & 0xFFu));
}

bool WriteWave(const Scenario& sc, const std::vector<double>& x) {
    uint32_t bytesPerSample = sc.bits / 8;
    uint32_t blockAlign = bytesPerSample * sc.channels;
    uint64_t data = static_cast<uint64_t>(x.size()) * blockAlign;
    if (data + 36 > 0xFFFFFFFFull) return Fail("recording too long for a wave file");
    uint32_t rate = static_cast<uint32_t>(std::floor(sc.rate + 0.5));
    std::vector<unsigned char> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    PutLe(h, static_cast<uint32_t>(36 + data), 4);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLe(h, 16, 4);
    PutLe(h, 1, 2);
    PutLe(h, sc.channels, 2);
    PutLe(h, rate, 4);
    PutLe(h, rate * blockAlign, 4);
    PutLe(h, blockAlign, 2);
    PutLe(h, sc.bits, 2);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    PutLe(h, static_cast<uint32_t>(data), 4);

    std::FILE* f = qv::host::OpenStream(sc.output.c_str(), "wb");
    if (!f) return Fail("cannot create " + sc.output + ": " + std::strerror(errno));
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    std::vector<unsigned char> buf;
    buf.reserve(65536);
    for (size_t i = 0; ok && i < x.size(); ++i) {
        double v = x[i];
        for (int c = 0; c < sc.channels; ++c) {
            if (sc.bits == 16) {
                double s = std::floor(v * 32768.0 + 0.5);
                s = std::fmin(32767.0, std::fmax(-32768.0, s));
                PutLe(buf, static_cast<uint32_t>(static_cast<int32_t>(s)) & 0xFFFFu, 2);
            } else {
                double s = std::floor(v * 128.0 + 0.5);
                s = std::fmin(127.0, std::fmax(-128.0, s));
                buf.push_back(static_cast<unsigned char>(static_cast<int>(s) + 128));
            }
        }
        if (buf.size() >= 65000 || i + 1 == x.size()) {
            ok = std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
            buf.clear();
        }
    }
    if (std::fclose(f) != 0) ok = false;
    if (!ok) return Fail("cannot write " + sc.output);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Scenario sc;
    // File names arrive as UTF-8 on every system.
    std::vector<std::string> args = qv::host::Utf8Arguments(argc, argv);
    args.erase(args.begin());
    if (args.empty()) {
        std::fputs(kUsage, stdout);
        return 1;
    }
    if (!ParseArgs(args, sc, 0) || !CheckEvents(sc)) return 1;
    if (sc.output.empty()) {
        Fail("no output file given (see --help)");
        return 1;
    }
    size_t frames = static_cast<size_t>(std::floor(sc.duration * sc.rate + 0.5));
    std::vector<double> x(frames, 0.0);
    AddNoise(x, sc);
    for (const Event& e : sc.events) AddEvent(x, sc.rate, e);
    if (sc.list) {
        for (const Event& e : sc.events) {
            std::printf("%s at %.6f s (sample %lld), %.3f s, %.1f Hz, modulation %.1f Hz, amplitude %.3f\n",
                        e.mod > 0.0 ? "call" : "tone", e.start,
                        static_cast<long long>(std::ceil(e.start * sc.rate)), e.duration, e.freq, e.mod,
                        e.amp);
        }
    }
    return WriteWave(sc, x) ? 0 : 1;
}
