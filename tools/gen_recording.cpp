// gen_recording: writes a deterministic test recording for quelvarn5, a PCM
// wave file with a background and a list of sound events at given times.
// Same arguments, same bytes: the noise comes from a seeded generator of our
// own rather than from std:: distributions, whose output varies by library.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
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
    "  --pulses T,DUR,FREQ,RATE,AMP[,WIDTH[,SHAPE[,SWEEP[,HARM[,JITTER]]]]]\n"
    "                        a call made of separate pulses, RATE a second, each\n"
    "                        WIDTH ms long (default 4) and shaped SHAPE: 0 raised\n"
    "                        cosine (default), 1 sharp attack and slow decay, 2\n"
    "                        flat top with 0.5 ms edges. The carrier sweeps\n"
    "                        linearly from FREQ to FREQ+SWEEP Hz over the call\n"
    "                        (default 0); HARM is the amplitude of the second\n"
    "                        harmonic relative to the carrier (default 0); each\n"
    "                        gap between pulses is the period times 1 +- up to\n"
    "                        JITTER (default 0, e.g. 0.2 for 20 %). AMP is the\n"
    "                        peak of a pulse.\n"
    "  --trill T,DUR,FREQ,RATE,AMP[,WIDTH[,ON,OFF[,BROAD]]]\n"
    "                        an insect's trill: raised-cosine pulses at a steady\n"
    "                        RATE, WIDTH ms long (default half the period), on a\n"
    "                        steady carrier; with ON (s) above 0 it sings in\n"
    "                        bursts of ON seconds every ON+OFF (a chirping\n"
    "                        song); BROAD Hz spreads the carrier into a band of\n"
    "                        that width, as bush-crickets sing (default 0: tone)\n"
    "  --engine T,DUR,F0,AMP[,TILT[,TOP]]\n"
    "                        an engine: every harmonic of F0 Hz up to TOP Hz\n"
    "                        (default 8000), falling TILT dB an octave (default\n"
    "                        6), each at its own fixed phase; F0 wanders by 1 %.\n"
    "                        AMP is its RMS level.\n"
    "  --band-noise LO,HI,RMS\n"
    "                        add white noise filtered to LO..HI Hz at the given\n"
    "                        RMS (may be given more than once)\n"
    "  --absorb DB           air absorption: every sound event loses DB dB at\n"
    "                        5 kHz, growing with the square of the frequency\n"
    "  --echo MS,GAIN        every sound event comes again MS later at GAIN\n"
    "  --reverb RATIO,T60    every sound event gets a diffuse tail that decays\n"
    "                        60 dB in T60 s and holds RATIO times the energy of\n"
    "                        the direct sound (1: as loud as the direct sound)\n"
    "                        (absorption first, then the echo, then the reverb;\n"
    "                        the background is left as it is)\n"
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

enum class Kind { kCall, kPulses, kTrill, kEngine };

struct Event {
    Kind kind = Kind::kCall;
    double start = 0.0;
    double duration = 0.2;
    double freq = 4750.0;  // the engine's F0
    double mod = 67.5;  // 0: unmodulated; the pulse rate of pulses and trills
    double amp = 0.5;
    double widthMs = 4.0;
    int shape = 0;
    double sweep = 0.0;
    double harm = 0.0;
    double jitter = 0.0;
    double on = 0.0, off = 0.0;  // a trill's bursts; on 0: continuous
    double broad = 0.0;
    double tilt = 6.0, top = 8000.0;
};

struct BandNoise {
    double lo = 0.0, hi = 0.0, rms = 0.0;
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
    std::vector<BandNoise> bands;
    double absorbDb = 0.0;
    double echoMs = 0.0, echoGain = 0.0;
    double reverbRatio = 0.0, reverbT60 = 0.0;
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

// --pulses, --trill and --engine: events given by a few fixed values and
// then optional ones in order.
template <typename Value>
bool ParseShaped(const std::string& a, std::string& v, Value& value, std::vector<double>& n, Scenario& sc) {
    if (!value(v) || !ParseNumbers(v, n)) return Fail("bad value for " + a + ": " + v);
    Event e;
    if (a == "--pulses") {
        e.kind = Kind::kPulses;
        double* f[] = {&e.start, &e.duration, &e.freq, &e.mod, &e.amp, &e.widthMs, nullptr, &e.sweep, &e.harm,
                       &e.jitter};
        if (n.size() < 5 || n.size() > 10) return Fail("--pulses takes 5 to 10 values: " + v);
        for (size_t k = 0; k < n.size(); ++k) {
            if (f[k]) *f[k] = n[k];
        }
        if (n.size() > 6) {
            if (n[6] != 0.0 && n[6] != 1.0 && n[6] != 2.0) return Fail("pulse shape must be 0, 1 or 2: " + v);
            e.shape = static_cast<int>(n[6]);
        }
        if (e.jitter < 0.0 || e.jitter > 0.5 || e.harm < 0.0 || e.harm > 1.0)
            return Fail("jitter must be 0 to 0.5 and the harmonic 0 to 1: " + v);
    } else if (a == "--trill") {
        e.kind = Kind::kTrill;
        if (n.size() != 5 && n.size() != 6 && n.size() != 8 && n.size() != 9)
            return Fail("--trill takes 5, 6, 8 or 9 values: " + v);
        double* f[] = {&e.start, &e.duration, &e.freq, &e.mod, &e.amp, &e.widthMs, &e.on, &e.off, &e.broad};
        e.widthMs = 0.0;
        for (size_t k = 0; k < n.size(); ++k) *f[k] = n[k];
        if (e.on < 0.0 || e.off < 0.0 || e.broad < 0.0)
            return Fail("bad burst or band for --trill: " + v);
    } else {
        e.kind = Kind::kEngine;
        if (n.size() < 4 || n.size() > 6) return Fail("--engine takes 4 to 6 values: " + v);
        double* f[] = {&e.start, &e.duration, &e.freq, &e.amp, &e.tilt, &e.top};
        for (size_t k = 0; k < n.size(); ++k) *f[k] = n[k];
        e.mod = 0.0;
        if (e.freq <= 0.0 || e.top < e.freq) return Fail("an engine needs 0 < F0 <= TOP: " + v);
    }
    if (e.kind != Kind::kEngine) {
        if (e.mod <= 0.0 || e.mod > 1000.0) return Fail("rate must be above 0 and at most 1000: " + v);
        if (e.widthMs == 0.0 && e.kind == Kind::kTrill) e.widthMs = 500.0 / e.mod;
        if (e.widthMs <= 0.0 || e.widthMs > 1000.0) return Fail("bad pulse width: " + v);
    }
    sc.events.push_back(e);
    return true;
}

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
        } else if (a == "--pulses" || a == "--trill" || a == "--engine") {
            if (!ParseShaped(a, v, value, n, sc)) return false;
        } else if (a == "--band-noise") {
            if (!value(v) || !ParseNumbers(v, n) || n.size() != 3 || n[0] < 0.0 || n[1] <= n[0] ||
                n[2] < 0.0 || n[2] > 1.0)
                return Fail("bad value for --band-noise (LO,HI,RMS): " + v);
            sc.bands.push_back({n[0], n[1], n[2]});
        } else if (a == "--absorb") {
            if (!value(v) || !ParseNumbers(v, n) || n.size() != 1 || n[0] < 0.0 || n[0] > 60.0)
                return Fail("bad value for --absorb (0 to 60 dB): " + v);
            sc.absorbDb = n[0];
        } else if (a == "--echo") {
            if (!value(v) || !ParseNumbers(v, n) || n.size() != 2 || n[0] <= 0.0 || n[0] > 2000.0 ||
                n[1] < 0.0 || n[1] > 1.0)
                return Fail("bad value for --echo (MS,GAIN): " + v);
            sc.echoMs = n[0];
            sc.echoGain = n[1];
        } else if (a == "--reverb") {
            if (!value(v) || !ParseNumbers(v, n) || n.size() != 2 || n[0] < 0.0 || n[0] > 100.0 ||
                n[1] <= 0.0 || n[1] > 10.0)
                return Fail("bad value for --reverb (RATIO,T60): " + v);
            sc.reverbRatio = n[0];
            sc.reverbT60 = n[1];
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
        double highest = e.freq;
        if (e.kind == Kind::kPulses) highest = std::fmax(e.freq, e.freq + e.sweep) * (e.harm > 0.0 ? 2.0 : 1.0);
        if (e.kind == Kind::kTrill) highest = e.freq + e.broad / 2.0;
        if (e.kind == Kind::kEngine) highest = e.top;
        if (highest >= sc.rate / 2.0) return Fail("an event's frequency is at or above half the rate");
        if (e.kind == Kind::kPulses && std::fmin(e.freq, e.freq + e.sweep) <= 0.0)
            return Fail("a sweep must keep the carrier above 0 Hz");
        if (e.kind == Kind::kTrill && e.freq - e.broad / 2.0 <= 0.0)
            return Fail("a trill's band must stay above 0 Hz");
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

const double kTwoPi = 6.28318530717958647692;

// Each event draws from a stream of its own, so adding an event leaves the
// others and the background as they were.
Rng EventRng(const Scenario& sc, size_t index) { return Rng(sc.seed * 0x100000001B3ull + 0x5EED0000ull + index); }

// A pulse's level at u in [0, 1] of its width.
double PulseShape(int shape, double u, double widthS) {
    const double pi = kTwoPi / 2.0;
    if (shape == 1) {
        if (u < 0.15) return 0.5 - 0.5 * qv::rounded::Cos(pi * u / 0.15);
        const double d = 1.0 - (u - 0.15) / 0.85;
        return d * d;
    }
    if (shape == 2) {
        const double edge = std::fmin(0.25, 0.0005 / widthS);
        if (u < edge) return 0.5 - 0.5 * qv::rounded::Cos(pi * u / edge);
        if (u > 1.0 - edge) return 0.5 - 0.5 * qv::rounded::Cos(pi * (1.0 - u) / edge);
        return 1.0;
    }
    return 0.5 - 0.5 * qv::rounded::Cos(kTwoPi * u);
}

// Pulse calls and trills: pulses one period apart (stretched or shortened
// by the jitter), each a shaped burst of the carrier. A trill's carrier may
// be a band: eight tones across it with phases new at every pulse.
void AddPulses(std::vector<double>& x, double rate, const Event& e, Rng rng) {
    const double period = 1.0 / e.mod;
    const double width = e.widthMs / 1000.0;
    const int64_t size = static_cast<int64_t>(x.size());
    const int tones = e.broad > 0.0 ? 8 : 1;
    for (double p = 0.0; p < e.duration; p += period * (1.0 + e.jitter * rng.Uniform())) {
        double phase[8] = {};
        for (int j = 0; j < tones; ++j) phase[j] = tones > 1 ? kTwoPi * rng.Uniform() : 0.0;
        if (e.on > 0.0 && std::fmod(p, e.on + e.off) >= e.on) continue;
        const double begin = e.start + p;
        const int64_t first = static_cast<int64_t>(std::ceil(begin * rate));
        const int64_t last = static_cast<int64_t>(std::floor((begin + width) * rate));
        for (int64_t i = std::max<int64_t>(first, 0); i <= last && i < size; ++i) {
            const double t = i / rate - e.start;
            if (t < 0.0 || t > e.duration) continue;
            const double u = std::fmin(1.0, std::fmax(0.0, (t - p) / width));
            const double a = e.amp * Envelope(t, e.duration) * PulseShape(e.shape, u, width);
            double v = 0.0;
            if (tones > 1) {
                for (int j = 0; j < tones; ++j) {
                    const double f = e.freq + e.broad * (j / 7.0 - 0.5);
                    v += qv::rounded::Sin(kTwoPi * f * t + phase[j]);
                }
                v /= std::sqrt(static_cast<double>(tones) / 2.0) * std::sqrt(2.0);
            } else {
                // Linear sweep over the call: the phase of a frequency that
                // grows by SWEEP in DUR seconds.
                const double ph = kTwoPi * (e.freq * t + 0.5 * e.sweep * t * t / e.duration);
                v = qv::rounded::Sin(ph);
                if (e.harm > 0.0) v += e.harm * qv::rounded::Sin(2.0 * ph);
            }
            x[static_cast<size_t>(i)] += a * v;
        }
    }
}

// An engine: the harmonics of a wandering F0, each from the one below by a
// complex multiplication so that a sample costs one sine and cosine.
void AddEngine(std::vector<double>& x, double rate, const Event& e, Rng rng) {
    const int count = static_cast<int>(std::floor(e.top / e.freq));
    std::vector<double> c(static_cast<size_t>(count)), s(static_cast<size_t>(count));
    double power = 0.0;
    for (int k = 1; k <= count; ++k) {
        const double g = std::pow(10.0, -e.tilt / 20.0 * std::log2(static_cast<double>(k)));
        const double th = kTwoPi * rng.Uniform();
        c[k - 1] = g * qv::rounded::Cos(th);
        s[k - 1] = g * qv::rounded::Sin(th);
        power += g * g / 2.0;
    }
    const double scale = e.amp / std::sqrt(power);
    const double wanderRate = 0.3, wanderPhase = kTwoPi * rng.Uniform();
    const int64_t first = static_cast<int64_t>(std::ceil(e.start * rate));
    const int64_t last = static_cast<int64_t>(std::floor((e.start + e.duration) * rate));
    const int64_t size = static_cast<int64_t>(x.size());
    for (int64_t i = std::max<int64_t>(first, 0); i <= last && i < size; ++i) {
        const double t = i / rate - e.start;
        if (t < 0.0 || t > e.duration) continue;
        // F0 (1 + 0.01 sin(w t + q)) integrated.
        const double cycles = e.freq * t - e.freq * 0.01 *
                                               (qv::rounded::Cos(kTwoPi * wanderRate * t + wanderPhase) -
                                                qv::rounded::Cos(wanderPhase)) /
                                               (kTwoPi * wanderRate);
        double zs = 0.0, zc = 0.0;
        qv::rounded::SinCos(kTwoPi * (cycles - std::floor(cycles)), &zs, &zc);
        double hs = zs, hc = zc, v = 0.0;
        for (int k = 0; k < count; ++k) {
            // sin(k phi + th) = sin(k phi) cos th + cos(k phi) sin th
            v += hs * c[k] + hc * s[k];
            const double ns = hs * zc + hc * zs;
            hc = hc * zc - hs * zs;
            hs = ns;
        }
        x[static_cast<size_t>(i)] += scale * Envelope(t, e.duration) * v;
    }
}

// White noise through a Hann-windowed sinc band-pass, scaled to its RMS.
void AddBandNoise(std::vector<double>& x, const Scenario& sc, const BandNoise& b, size_t index) {
    if (b.rms == 0.0 || x.empty()) return;
    const int half = 255;
    std::vector<double> h(2 * half + 1);
    const double pi = kTwoPi / 2.0;
    const double lo = b.lo / sc.rate, hi = std::fmin(b.hi / sc.rate, 0.5);
    for (int k = -half; k <= half; ++k) {
        const double ideal = k == 0 ? 2.0 * (hi - lo)
                                    : (qv::rounded::Sin(kTwoPi * hi * k) - qv::rounded::Sin(kTwoPi * lo * k)) / (pi * k);
        h[static_cast<size_t>(k + half)] = ideal * (0.5 + 0.5 * qv::rounded::Cos(pi * k / (half + 1)));
    }
    Rng rng(sc.seed * 0x100000001B3ull + 0xBA4D0000ull + index);
    std::vector<double> w(x.size() + h.size());
    for (double& v : w) v = rng.Uniform();
    std::vector<double> y(x.size(), 0.0);
    double power = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (size_t k = 0; k < h.size(); ++k) v += h[k] * w[i + k];
        y[i] = v;
        power += v * v;
    }
    const double scale = b.rms / std::sqrt(power / static_cast<double>(x.size()));
    if (!(scale < 1e300)) return;
    for (size_t i = 0; i < x.size(); ++i) x[i] += scale * y[i];
}

// Air absorption grows with the square of the frequency, which is what a
// Gaussian filter does: H(f) = exp(-2 pi^2 sigma^2 f^2).
void Absorb(std::vector<double>& y, double rate, double db) {
    if (db <= 0.0) return;
    const double pi = kTwoPi / 2.0;
    const double sigma = std::sqrt(db / (20.0 / std::log(10.0) * 2.0 * pi * pi * 25e6)) * rate;
    const int half = static_cast<int>(std::ceil(4.0 * sigma)) + 1;
    std::vector<double> h(2 * half + 1);
    double sum = 0.0;
    for (int k = -half; k <= half; ++k) sum += h[k + half] = std::exp(-0.5 * k * k / (sigma * sigma));
    for (double& v : h) v /= sum;
    std::vector<double> out(y.size(), 0.0);
    for (size_t i = 0; i < y.size(); ++i) {
        if (y[i] == 0.0) continue;
        for (int k = -half; k <= half; ++k) {
            const int64_t j = static_cast<int64_t>(i) + k;
            if (j >= 0 && j < static_cast<int64_t>(y.size())) out[static_cast<size_t>(j)] += y[i] * h[k + half];
        }
    }
    y.swap(out);
}

void Echo(std::vector<double>& y, double rate, double ms, double gain) {
    const size_t d = static_cast<size_t>(std::floor(ms / 1000.0 * rate + 0.5));
    if (gain == 0.0 || d == 0) return;
    for (size_t i = y.size(); i-- > d;) y[i] += gain * y[i - d];
}

// A diffuse tail of velvet noise (one tap of random sign in every 0.5 ms,
// decaying 60 dB in T60), 5 ms after the direct sound, holding RATIO times
// its energy.
void Reverb(std::vector<double>& y, const Scenario& sc) {
    if (sc.reverbRatio <= 0.0) return;
    Rng rng(sc.seed * 0x100000001B3ull + 0x7E7B0000ull);
    const double cell = sc.rate / 2000.0;
    const double pre = 0.005 * sc.rate;
    std::vector<std::pair<size_t, double>> taps;
    double energy = 0.0;
    for (double c = 0.0; c < sc.reverbT60 * sc.rate; c += cell) {
        const double pos = c + cell * 0.5 * (rng.Uniform() + 1.0);
        const double g = std::exp(-6.907755278982137 * pos / (sc.reverbT60 * sc.rate)) * (rng.Uniform() < 0 ? -1.0 : 1.0);
        taps.push_back({static_cast<size_t>(std::floor(pre + pos)), g});
        energy += g * g;
    }
    const double scale = std::sqrt(sc.reverbRatio / energy);
    std::vector<double> out = y;
    for (size_t i = 0; i < y.size(); ++i) {
        if (y[i] == 0.0) continue;
        for (const auto& [at, g] : taps) {
            if (i + at >= y.size()) break;
            out[i + at] += scale * g * y[i];
        }
    }
    y.swap(out);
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
    for (size_t b = 0; b < sc.bands.size(); ++b) AddBandNoise(x, sc, sc.bands[b], b);
    // Without effects the events go straight onto the background, in the
    // order that earlier recordings were summed in.
    const bool effects = sc.absorbDb > 0.0 || sc.echoGain > 0.0 || sc.reverbRatio > 0.0;
    std::vector<double> y(effects ? frames : 0, 0.0);
    std::vector<double>& target = effects ? y : x;
    for (size_t k = 0; k < sc.events.size(); ++k) {
        const Event& e = sc.events[k];
        if (e.kind == Kind::kCall) AddEvent(target, sc.rate, e);
        if (e.kind == Kind::kPulses || e.kind == Kind::kTrill) AddPulses(target, sc.rate, e, EventRng(sc, k));
        if (e.kind == Kind::kEngine) AddEngine(target, sc.rate, e, EventRng(sc, k));
    }
    if (effects) {
        Absorb(y, sc.rate, sc.absorbDb);
        if (sc.echoGain > 0.0) Echo(y, sc.rate, sc.echoMs, sc.echoGain);
        Reverb(y, sc);
        for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    }
    if (sc.list) {
        const char* const names[] = {"call", "pulses", "trill", "engine"};
        for (const Event& e : sc.events) {
            if (e.kind != Kind::kCall) {
                std::printf("%s at %.6f s (sample %lld), %.3f s, %.1f Hz, rate %.1f, amplitude %.3f\n",
                            names[static_cast<int>(e.kind)], e.start,
                            static_cast<long long>(std::ceil(e.start * sc.rate)), e.duration, e.freq, e.mod,
                            e.amp);
                continue;
            }
            std::printf("%s at %.6f s (sample %lld), %.3f s, %.1f Hz, modulation %.1f Hz, amplitude %.3f\n",
                        e.mod > 0.0 ? "call" : "tone", e.start,
                        static_cast<long long>(std::ceil(e.start * sc.rate)), e.duration, e.freq, e.mod,
                        e.amp);
        }
    }
    return WriteWave(sc, x) ? 0 : 1;
}
