#include "scan/audio/Score.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "blocks/dsp/ComplexFft.h"
#include "platform/RoundedMath.h"

namespace qv::scan {

namespace {

// Short-time spectra: 128-sample Hann frames (172 Hz bins) every 32 samples,
// so the band envelope is sampled at 689 Hz, well above the 250 Hz the
// modulation spectrum looks at.
constexpr int kFrame = 128;
constexpr int kHop = 32;
constexpr double kEnvelopeRate = static_cast<double>(kScoreRate) / kHop;

// Bins whose centres lie in each band (bin k at k x 172.27 Hz).
constexpr int Bin(double hz, bool up) {
    const double k = hz * kFrame / kScoreRate;
    const int i = static_cast<int>(k);
    return up && i < k ? i + 1 : i;
}
struct Bins {
    int first, last;
    constexpr int Count() const { return last - first + 1; }
};
constexpr Bins kBand{Bin(4000.0, true), Bin(5500.0, false)};      // 24..31
constexpr Bins kBelow{Bin(2000.0, true), Bin(3500.0, false)};     // 12..20
constexpr Bins kAbove{Bin(6000.0, true), Bin(8000.0, false)};     // 35..46
static_assert(kBand.first == 24 && kBand.last == 31 && kBelow.Count() == 9 && kAbove.Count() == 12);

// The envelope's spectrum: 2048 points at 689 Hz, 0.34 Hz apart.
constexpr int kModFft = 2048;
constexpr double kModBinHz = kEnvelopeRate / kModFft;
// The call's pulse rates, widened by about half a window lobe so a call at
// 55 or 80 Hz keeps its peak inside, searched in steps of a quarter hertz;
// the envelope's beating is looked at from 30 to 250 Hz (slower swells
// are the shape of the sound and its reverberation, not its pulses).
constexpr double kCallRateLow = 50.0, kCallRateHigh = 85.0, kRateStep = 0.25;
constexpr double kOtherRateLow = 30.0, kOtherRateHigh = 250.0;
// Each line of a series is taken within a window lobe and this share of its
// rate either side: pulse intervals jittering by a fifth smear the second
// and third lines by that much.
constexpr double kLineSpread = 0.08;
// Share of the beating a series takes in the envelope of plain noise (its
// lines cover about that much of 30 to 250 Hz, best f0 chosen): only the
// share above it counts.
constexpr double kNoiseModulation = 0.5;
// A series with next to nothing at f0 is a beating at 2 f0 or 3 f0 alone
// (a tone beating at 100 to 250 Hz); an echo filling every other pulse, a
// few dB weaker than the pulse, still leaves more than this at f0.
constexpr double kFirstShare = 0.001;

// The loudest part: band power smoothed over 21 frames (30 ms, at least one
// beat of the call), taken while above a tenth of the way from the quiet
// level to the peak, and never shorter than 128 frames (186 ms: fine enough in rate to tell a
// series of lines from noise).
constexpr int kSmoothHalf = 10;
constexpr double kEdgeFraction = 0.1;
constexpr int kMinSegment = 128;
// Quiet level: this quantile of the smoothed band power.
constexpr double kQuietQuantile = 0.1;

// Hann window of the short-time frames, and a finely sampled Hann for the
// envelope segment (whose length varies), made once with the correctly
// rounded cosine.
constexpr int kWindowTable = 4096;
struct Windows {
    std::array<double, kFrame> frame{};
    double frameSumSq = 0;
    std::array<double, kWindowTable + 1> hann{};
};
const Windows& GetWindows() {
    static const Windows w = [] {
        Windows t;
        const double twoPi = 6.283185307179586476925286766559;
        for (int i = 0; i < kFrame; ++i) {
            t.frame[static_cast<size_t>(i)] = 0.5 - 0.5 * qv::rounded::Cos(twoPi * i / kFrame);
            t.frameSumSq += t.frame[static_cast<size_t>(i)] * t.frame[static_cast<size_t>(i)];
        }
        for (int i = 0; i <= kWindowTable; ++i)
            t.hann[static_cast<size_t>(i)] = 0.5 - 0.5 * qv::rounded::Cos(twoPi * i / kWindowTable);
        return t;
    }();
    return w;
}

double Clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

double Db(double ratio) { return 10.0 * qv::rounded::Log10(ratio); }

struct FramePowers {
    std::vector<double> band, below, above;
};

// Power per frame in the band and its two neighbours. Two real frames go
// through one complex transform (one as the real, one as the imaginary part).
FramePowers Spectra(const std::vector<double>& x) {
    const Windows& w = GetWindows();
    const size_t n = x.size();
    const size_t frames = n <= static_cast<size_t>(kFrame) ? 1 : (n - kFrame) / kHop + 1;
    FramePowers p;
    p.band.assign(frames, 0.0);
    p.below.assign(frames, 0.0);
    p.above.assign(frames, 0.0);
    std::array<double, kFrame> re{}, im{};
    auto load = [&](size_t f, std::array<double, kFrame>& dst) {
        const size_t start = f * kHop;
        for (size_t i = 0; i < static_cast<size_t>(kFrame); ++i) {
            const size_t j = start + i;
            dst[i] = j < n ? x[j] * w.frame[i] : 0.0;
        }
    };
    auto sum = [&](const Bins& b, size_t half) {
        // Frame a is the even part of the spectrum, frame b the odd part:
        // A[k] = (Z[k] + conj Z[N-k]) / 2, B[k] = (Z[k] - conj Z[N-k]) / 2i.
        double s = 0.0;
        for (int k = b.first; k <= b.last; ++k) {
            const size_t i = static_cast<size_t>(k), j = static_cast<size_t>(kFrame - k);
            double r, q;
            if (half == 0) {
                r = re[i] + re[j];
                q = im[i] - im[j];
            } else {
                r = im[i] + im[j];
                q = re[j] - re[i];
            }
            s += r * r + q * q;
        }
        return s * 0.25;
    };
    for (size_t f = 0; f < frames; f += 2) {
        load(f, re);
        if (f + 1 < frames) {
            load(f + 1, im);
        } else {
            im.fill(0.0);
        }
        ComplexFft(kFrame, re.data(), im.data());
        for (size_t h = 0; h < 2 && f + h < frames; ++h) {
            p.band[f + h] = sum(kBand, h);
            p.below[f + h] = sum(kBelow, h);
            p.above[f + h] = sum(kAbove, h);
        }
    }
    return p;
}

// Band power smoothed over 2 x kSmoothHalf + 1 frames.
std::vector<double> Smoothed(const std::vector<double>& band) {
    const size_t frames = band.size();
    std::vector<double> smooth(frames);
    for (size_t t = 0; t < frames; ++t) {
        // Summed afresh: a running sum that subtracts a loud frame again can
        // leave a quiet stretch below zero.
        const size_t lo = t >= static_cast<size_t>(kSmoothHalf) ? t - kSmoothHalf : 0;
        const size_t hi = std::min(frames, t + kSmoothHalf + 1);
        double acc = 0.0;
        for (size_t i = lo; i < hi; ++i) acc += band[i];
        smooth[t] = acc / static_cast<double>(hi - lo);
    }
    return smooth;
}

// The loudest part of the smoothed band power: frames s0..s1.
struct Segment {
    double quiet = 0;  // the quiet level
    size_t s0 = 0, s1 = 0;
    size_t Length() const { return s1 - s0 + 1; }
};

Segment LoudestPart(const std::vector<double>& smooth) {
    const size_t frames = smooth.size();
    Segment g;
    std::vector<double> sorted = smooth;
    const size_t q = static_cast<size_t>(kQuietQuantile * static_cast<double>(frames - 1));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(q), sorted.end());
    g.quiet = sorted[q];
    const size_t peak = static_cast<size_t>(std::max_element(smooth.begin(), smooth.end()) - smooth.begin());
    const double edge = g.quiet + kEdgeFraction * (smooth[peak] - g.quiet);
    size_t s0 = peak, s1 = peak;
    while (s0 > 0 && smooth[s0 - 1] > edge) --s0;
    while (s1 + 1 < frames && smooth[s1 + 1] > edge) ++s1;
    while (s1 - s0 + 1 < static_cast<size_t>(kMinSegment) && (s0 > 0 || s1 + 1 < frames)) {
        if (s0 > 0) --s0;
        if (s1 - s0 + 1 < static_cast<size_t>(kMinSegment) && s1 + 1 < frames) ++s1;
    }
    g.s0 = s0;
    g.s1 = s1;
    return g;
}

// The mean powers over the loudest part, and its band envelope.
struct PartMeans {
    double band = 0.0, below = 0.0, above = 0.0, envMean = 0.0;
    std::vector<double> env;
};

PartMeans MeansOver(const FramePowers& p, const Segment& g) {
    const size_t len = g.Length();
    PartMeans m;
    m.env.resize(len);
    for (size_t i = 0; i < len; ++i) {
        m.band += p.band[g.s0 + i];
        m.below += p.below[g.s0 + i];
        m.above += p.above[g.s0 + i];
        m.env[i] = std::sqrt(p.band[g.s0 + i]);
        m.envMean += m.env[i];
    }
    const double count = static_cast<double>(len);
    m.band /= count;
    m.below /= count;
    m.above /= count;
    m.envMean /= count;
    return m;
}

// Power of the envelope's spectrum at 0 to 250 Hz, summed up to each bin,
// so a line's window is two lookups.
struct ModSpectrum {
    std::vector<double> cum;  // cum[k]: power of bins below k
    double binHz = 0, lobeHz = 0;
    double Sum(double lo, double hi) const {
        const int last = static_cast<int>(cum.size()) - 1;
        int a = static_cast<int>(lo / binHz + 0.5), b = static_cast<int>(hi / binHz + 0.5) + 1;
        a = std::clamp(a, 0, last);
        b = std::clamp(b, a, last);
        return cum[static_cast<size_t>(b)] - cum[static_cast<size_t>(a)];
    }
};

// The series f0, 2 f0... as much of it as lies below 250 Hz: its power,
// and the power of its first line.
struct Series {
    double f0 = 0, power = 0, first = 0;
};

Series SeriesAt(const ModSpectrum& m, double f0) {
    Series s;
    s.f0 = f0;
    // Lines are kept apart so that wide lobes of a short envelope do not
    // take all of the spectrum between them.
    for (int h = 1; h * f0 <= kOtherRateHigh + m.lobeHz; ++h) {
        const double half = std::min(m.lobeHz + kLineSpread * h * f0, 0.3 * f0);
        const double p = m.Sum(std::max(h * f0 - half, kOtherRateLow), std::min(h * f0 + half, kOtherRateHigh));
        s.power += p;
        if (h == 1) s.first = p;
    }
    return s;
}

// The share of all the beating that the best series takes, a series with
// next to nothing at f0 itself counting less.
double SeriesShare(const Series& s, double total) {
    if (total <= 0.0 || s.power <= 0.0) return 0.0;
    return s.power / total * Clamp01(s.first / (kFirstShare * s.power));
}

// Over [lo, hi] Hz of f0: the series taking the most of the beating.
Series BestSeries(const ModSpectrum& m, double lo, double hi, double* share) {
    const double total = m.Sum(kOtherRateLow, kOtherRateHigh);
    Series best;
    *share = 0.0;
    for (double f0 = lo; f0 <= hi + 1e-9; f0 += kRateStep) {
        const Series s = SeriesAt(m, f0);
        const double v = SeriesShare(s, total);
        if (v > *share || best.f0 == 0) {
            *share = v;
            best = s;
        }
    }
    return best;
}

// The spectrum of env (mean removed, Hann windowed) in fft points at rate
// Hz; re and im are left holding the transform.
ModSpectrum EnvelopeSpectrum(const double* env, size_t len, double envMean, double rate, int fft,
                             std::vector<double>& re, std::vector<double>& im, double* winSumSq) {
    const Windows& w = GetWindows();
    re.assign(static_cast<size_t>(fft), 0.0);
    im.assign(static_cast<size_t>(fft), 0.0);
    const size_t used = std::min(len, static_cast<size_t>(fft));
    *winSumSq = 0.0;
    for (size_t i = 0; i < used; ++i) {
        const size_t k = ((2 * i + 1) * kWindowTable) / (2 * used);
        const double wi = w.hann[k];
        re[i] = (env[i] - envMean) * wi;
        *winSumSq += wi * wi;
    }
    ComplexFft(fft, re.data(), im.data());
    ModSpectrum m;
    m.binHz = rate / fft;
    m.lobeHz = used > 0 ? rate / static_cast<double>(used) : rate;
    const int top = static_cast<int>(kOtherRateHigh / m.binHz) + 2;
    m.cum.assign(static_cast<size_t>(top) + 1, 0.0);
    for (int k = 0; k < top; ++k) {
        const size_t i = static_cast<size_t>(k);
        m.cum[i + 1] = m.cum[i] + re[i] * re[i] + im[i] * im[i];
    }
    return m;
}

// The envelope's spectrum over the loudest part: its beat, the series'
// rate and depth, into out.
void Modulation(const std::vector<double>& env, double envMean, ClipScore& out) {
    std::vector<double> re, im;
    double winSumSq = 0.0;
    const ModSpectrum m = EnvelopeSpectrum(env.data(), env.size(), envMean, kEnvelopeRate, kModFft, re, im, &winSumSq);
    auto power = [&](int k) {
        const size_t i = static_cast<size_t>(k);
        return re[i] * re[i] + im[i] * im[i];
    };
    auto bin = [](double hz) { return static_cast<int>(hz / kModBinHz + 0.5); };
    double best = 0.0;
    int bestBin = -1;
    for (int k = bin(kOtherRateLow); k <= bin(kOtherRateHigh); ++k) {
        if (power(k) > best) {
            best = power(k);
            bestBin = k;
        }
    }
    double share = 0.0;
    const Series series = BestSeries(m, kCallRateLow, kCallRateHigh, &share);
    out.modulation = Clamp01(share);
    // A noise envelope already puts a good part of its beating on some
    // series: only the share above that counts.
    out.beat = Clamp01((out.modulation - kNoiseModulation) / (1.0 - kNoiseModulation));
    if (out.beat >= 0.5) {
        // The series' rate, to the fundamental's own peak.
        const double half = std::min(m.lobeHz + kLineSpread * series.f0, 0.3 * series.f0);
        best = 0.0;
        for (int k = bin(series.f0 - half); k <= bin(series.f0 + half); ++k) {
            if (power(k) > best) {
                best = power(k);
                bestBin = k;
            }
        }
    }
    if (bestBin >= 0) {
        // Peak placed between bins by a parabola through the log powers.
        double offset = 0.0;
        const double a = power(bestBin - 1), c = power(bestBin + 1);
        if (a > 0.0 && c > 0.0) {
            const double la = qv::rounded::Log10(a), lb = qv::rounded::Log10(best), lc = qv::rounded::Log10(c);
            const double den = la - 2.0 * lb + lc;
            if (den < 0.0) offset = Clamp01(0.5 * (la - lc) / den + 0.5) - 0.5;
        }
        out.modulationHz = (bestBin + offset) * kModBinHz;
    }
    // Depth: amplitude of the beating on the series over the mean envelope.
    // A sinusoid of amplitude c puts c^2 / 4 x N x sum(w^2) into the
    // positive half of the spectrum.
    if (envMean > 0.0 && winSumSq > 0.0) {
        const double amp = std::sqrt(4.0 * series.power / (kModFft * winSumSq));
        out.depth = Clamp01(amp / envMean);
    }
}

// What the loudest part added over the clip's quiet part (the frames whose
// smoothed band power is at the quiet level or below), in the band and in
// its neighbours, per bin. A neighbour's rise within the chance of its own
// ups and downs counts for nothing, so a loud steady background there
// neither hides the call nor counts against it.
double BandContrast(const FramePowers& p, const std::vector<double>& smooth, const Segment& g, const PartMeans& m) {
    double qBand = 0.0, qBelow = 0.0, qAbove = 0.0, sBand = 0.0, sBelow = 0.0, sAbove = 0.0;
    size_t quiet = 0;
    for (size_t t = 0; t < smooth.size(); ++t) {
        if (smooth[t] > g.quiet) continue;
        qBand += p.band[t];
        qBelow += p.below[t];
        qAbove += p.above[t];
        sBand += p.band[t] * p.band[t];
        sBelow += p.below[t] * p.below[t];
        sAbove += p.above[t] * p.above[t];
        ++quiet;
    }
    if (quiet == 0) return 0.0;
    const double nq = static_cast<double>(quiet);
    qBand /= nq;
    qBelow /= nq;
    qAbove /= nq;
    // Frames overlap by four: a mean over n frames varies as one over n / 4.
    const double spread = 2.0 * std::sqrt(4.0 / nq + 4.0 / static_cast<double>(g.Length()));
    auto rise = [&](double loud, double quietMean, double sumSq) {
        const double sd = std::sqrt(std::max(sumSq / nq - quietMean * quietMean, 0.0));
        return std::max(loud - quietMean - spread * sd, 0.0);
    };
    // The band's own rise counts only above its chance too: noise alone
    // adds nothing.
    const double added = rise(m.band, qBand, sBand) / kBand.Count();
    if (!(added > 0.0)) return 0.0;
    const double neighbours =
        0.5 * (rise(m.below, qBelow, sBelow) / kBelow.Count() + rise(m.above, qAbove, sAbove) / kAbove.Count());
    // And the band must rise by its own quiet level (3 dB) beyond chance
    // for full marks: noise that happens to swell a little is no call.
    const double quietPerBin = qBand / kBand.Count();
    const double clear = quietPerBin > 0.0 ? Clamp01(added / quietPerBin) : 1.0;
    return Clamp01(1.0 - neighbours / added) * clear;
}

// The band's envelope over a stretch of the recording, cheaply: the band
// shifted down to 0 Hz (its centre, 4750 Hz, is 95/441 of the rate, so the
// shift repeats every 441 samples) and summed over each step of 32 samples
// under a triangle (a low-pass passing about +-700 Hz, its side lobes 26 dB
// down): the same 689 Hz envelope rate as the clip's frames.
constexpr int kShiftPeriod = 441, kShiftCycles = 95;
struct Shifter {
    std::array<double, kShiftPeriod> c{}, s{};
    std::array<double, kHop> tri{};
};
const Shifter& GetShifter() {
    static const Shifter t = [] {
        Shifter x;
        const double twoPi = 6.283185307179586476925286766559;
        for (int i = 0; i < kShiftPeriod; ++i) {
            qv::rounded::SinCos(twoPi * ((static_cast<int64_t>(i) * kShiftCycles) % kShiftPeriod) / kShiftPeriod,
                                &x.s[static_cast<size_t>(i)], &x.c[static_cast<size_t>(i)]);
        }
        for (int i = 0; i < kHop; ++i) x.tri[static_cast<size_t>(i)] = 1.0 - std::abs(2.0 * i - (kHop - 1)) / kHop;
        return x;
    }();
    return t;
}

// Band power per step of 32 samples over x.
template <typename T>
std::vector<double> StepPowers(const T* x, size_t n) {
    const Shifter& sh = GetShifter();
    const size_t steps = n / kHop;
    std::vector<double> out(steps);
    size_t phase = 0;
    for (size_t k = 0; k < steps; ++k) {
        double re = 0.0, im = 0.0;
        for (size_t i = 0; i < static_cast<size_t>(kHop); ++i) {
            const double v = static_cast<double>(x[k * kHop + i]) * sh.tri[i];
            re += v * sh.c[phase];
            im += v * sh.s[phase];
            phase = phase + 1 == kShiftPeriod ? 0 : phase + 1;
        }
        out[k] = re * re + im * im;
    }
    return out;
}

// Context windows of a quarter second, each matched against the
// detection's rate: persistence grows with the seconds of the same beating
// beyond what one more call would give, to 1 at kFullSeconds more.
constexpr size_t kWindowSteps = 172;
constexpr int kWindowFft = 256;
constexpr double kGuardSeconds = 0.1;
constexpr double kFullSeconds = 0.75;
constexpr double kSameRate = 0.08;     // f0 within 8 %
constexpr double kMatchShare = 0.8;    // a window beating as clearly as a call in fair noise
constexpr double kLevelWithin = 0.1;   // and no more than 10 dB under the detection

// The recording around the clip, as 16-bit samples or (the clip alone) as
// its own samples.
struct Around {
    const int16_t* wide = nullptr;
    const double* own = nullptr;
    size_t n = 0, clipAt = 0;
};

double Persistence(const Around& around, const Segment& g, double f0) {
    if (around.n < kWindowSteps * kHop || f0 <= 0.0) return 0.0;
    const std::vector<double> power =
        around.wide ? StepPowers(around.wide, around.n) : StepPowers(around.own, around.n);
    const size_t steps = power.size();
    // The detection's loudest part in steps of the context, less a guard
    // for its own echo and reverberation.
    const size_t guard = static_cast<size_t>(kGuardSeconds * kEnvelopeRate);
    const size_t c0 = around.clipAt / kHop + g.s0, c1 = around.clipAt / kHop + g.s1 + kFrame / kHop;
    double loud = 0.0;
    for (size_t k = c0; k <= c1 && k < steps; ++k) loud += power[k];
    loud /= static_cast<double>(c1 - c0 + 1);
    const size_t lo = c0 > guard ? c0 - guard : 0, hi = c1 + guard;
    // Windows laid outwards from the guard on either side; a window
    // matches when it is loud enough and beats on the same series.
    std::vector<double> env(kWindowSteps), re, im;
    auto matches = [&](size_t w0) {
        double mean = 0.0, level = 0.0;
        for (size_t i = 0; i < kWindowSteps; ++i) {
            level += power[w0 + i];
            env[i] = std::sqrt(power[w0 + i]);
            mean += env[i];
        }
        level /= static_cast<double>(kWindowSteps);
        if (!(level > 0.0) || level < kLevelWithin * loud) return false;
        mean /= static_cast<double>(kWindowSteps);
        double sumSq = 0.0, share = 0.0;
        const ModSpectrum m = EnvelopeSpectrum(env.data(), kWindowSteps, mean, kEnvelopeRate, kWindowFft, re, im, &sumSq);
        BestSeries(m, f0 * (1.0 - kSameRate), f0 * (1.0 + kSameRate), &share);
        return share >= kMatchShare;
    };
    // Windows overlap by half, so a short burst falls whole in one.
    const size_t hop = kWindowSteps / 2;
    size_t matched = 0, run = 0, events = 0;
    for (int side = 0; side < 2; ++side) {
        bool running = true, last = false;
        size_t sideRun = 0;
        for (size_t k = 0;; ++k) {
            size_t w0 = 0;
            if (side == 0) {
                if (lo < k * hop + kWindowSteps) break;
                w0 = lo - k * hop - kWindowSteps;
            } else {
                w0 = hi + 1 + k * hop;
                if (w0 + kWindowSteps > steps) break;
            }
            const bool m = matches(w0);
            matched += m ? 1 : 0;
            events += m && !last ? 1 : 0;
            last = m;
            running = running && m;
            sideRun += running ? 1 : 0;
        }
        run = std::max(run, sideRun);
    }
    // One more call like this one nearby (a pair) is let go; two or more
    // (chirps, a machine's beat: the same rate again and again) are not. So
    // does a second or more of the same beating beyond this one's own
    // length and half a second, or the same beating going on from the
    // detection itself for half a second (a trill whose start the detector
    // caught).
    const double hopSeconds = static_cast<double>(hop) / kEnvelopeRate;
    const double seconds = static_cast<double>(matched) * hopSeconds;
    const double own = static_cast<double>(g.Length()) / kEnvelopeRate + 0.5;
    const double onward = static_cast<double>(run) * hopSeconds;
    const double repeats = events > 1 ? 1.0 : 0.0;
    return std::max({Clamp01((seconds - own) / kFullSeconds), Clamp01((onward - 0.25) / 0.25), Clamp01(repeats)});
}

ClipScore Score(const std::vector<double>& x, Around around) {
    ClipScore out;
    if (x.empty()) return out;
    PrepareFftTwiddles();
    const Windows& w = GetWindows();
    const FramePowers p = Spectra(x);

    // 16-bit rounding noise as it shows in the band: the floor under any
    // recording, so silence and a call in digital silence stay finite.
    const double lsb = 1.0 / 32768.0;
    const double roundingFloor = kBand.Count() * (lsb * lsb / 12.0) * w.frameSumSq;

    const std::vector<double> smooth = Smoothed(p.band);
    const Segment loudest = LoudestPart(smooth);
    const PartMeans m = MeansOver(p, loudest);
    out.snrDb = Db((m.band + roundingFloor) / (loudest.quiet + roundingFloor));
    out.band = BandContrast(p, smooth, loudest, m);
    Modulation(m.env, m.envMean, out);
    if (out.beat > 0.0) {
        if (!around.wide) around = Around{nullptr, x.data(), x.size(), 0};
        out.persistence = Persistence(around, loudest, out.modulationHz >= kCallRateLow ? out.modulationHz : 0.0);
    }
    out.score = Clamp01(out.beat * out.band * (1.0 - out.persistence));
    return out;
}

}  // namespace

ClipScore ScoreClip(const float* samples, size_t n) {
    std::vector<double> x(samples ? n : 0);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::isfinite(samples[i]) ? samples[i] : 0.0;
    return Score(x, Around{});
}

ClipScore ScoreClip(const int16_t* samples, size_t n) { return ScoreClip(samples, n, ScoreContext{}); }

ClipScore ScoreClip(const int16_t* samples, size_t n, const ScoreContext& around) {
    std::vector<double> x(samples ? n : 0);
    for (size_t i = 0; i < x.size(); ++i) x[i] = samples[i] / 32768.0;
    // Without a context (or with one that cannot hold the clip) the clip is
    // its own.
    Around a;
    if (around.samples && around.clipAt <= around.n) a = Around{around.samples, nullptr, around.n, around.clipAt};
    return Score(x, a);
}

}  // namespace qv::scan
