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
// Rates of the call, widened by about half a window lobe so a call at 55
// or 80 Hz keeps its peak inside; a gap on each side belongs to neither.
constexpr double kCallRateLow = 50.0, kCallRateHigh = 85.0;
constexpr double kOtherRateLow = 15.0, kOtherRateHigh = 250.0;
constexpr double kGapHz = 5.0;
// Share of the beating at the call's rates in the envelope of plain noise.
constexpr double kNoiseModulation = 0.25;

// The loudest part: band power smoothed over 21 frames (30 ms, at least one
// beat of the call), taken while above a tenth of the way from the quiet
// level to the peak, and never shorter than 64 frames (93 ms).
constexpr int kSmoothHalf = 10;
constexpr double kEdgeFraction = 0.1;
constexpr int kMinSegment = 64;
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

// The envelope's spectrum over the loudest part: its modulation, strongest
// rate and depth, into out.
void Modulation(const std::vector<double>& env, double envMean, ClipScore& out) {
    const Windows& w = GetWindows();
    const size_t len = env.size();
    std::vector<double> re(kModFft, 0.0), im(kModFft, 0.0);
    const size_t used = std::min(len, static_cast<size_t>(kModFft));
    double winSumSq = 0.0;
    for (size_t i = 0; i < used; ++i) {
        const size_t k = ((2 * i + 1) * kWindowTable) / (2 * used);
        const double wi = w.hann[k];
        re[i] = (env[i] - envMean) * wi;
        winSumSq += wi * wi;
    }
    ComplexFft(kModFft, re.data(), im.data());
    auto power = [&](int k) {
        const size_t i = static_cast<size_t>(k);
        return re[i] * re[i] + im[i] * im[i];
    };
    auto bin = [](double hz) { return static_cast<int>(hz / kModBinHz + 0.5); };
    double inRate = 0.0, outRate = 0.0, best = 0.0;
    int bestBin = -1;
    for (int k = bin(kOtherRateLow); k <= bin(kOtherRateHigh); ++k) {
        const double pk = power(k);
        const double hz = k * kModBinHz;
        if (hz >= kCallRateLow && hz <= kCallRateHigh) {
            inRate += pk;
        } else if (hz < kCallRateLow - kGapHz || hz > kCallRateHigh + kGapHz) {
            outRate += pk;
        }
        if (pk > best) {
            best = pk;
            bestBin = k;
        }
    }
    out.modulation = inRate + outRate > 0.0 ? inRate / (inRate + outRate) : 0.0;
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
    // Depth: amplitude of the beating at the call's rates over the mean
    // envelope. A sinusoid of amplitude c puts c^2 / 4 x N x sum(w^2) into
    // the positive half of the spectrum.
    if (envMean > 0.0 && winSumSq > 0.0) {
        const double amp = std::sqrt(4.0 * inRate / (kModFft * winSumSq));
        out.depth = Clamp01(amp / envMean);
    }
}

ClipScore Score(const std::vector<double>& x) {
    ClipScore out;
    if (x.empty()) return out;
    PrepareFftTwiddles();
    const Windows& w = GetWindows();
    const FramePowers p = Spectra(x);

    // 16-bit rounding noise as it shows in the band: the floor under any
    // recording, so silence and a call in digital silence stay finite.
    const double lsb = 1.0 / 32768.0;
    const double roundingFloor = kBand.Count() * (lsb * lsb / 12.0) * w.frameSumSq;

    const Segment loudest = LoudestPart(Smoothed(p.band));
    const PartMeans m = MeansOver(p, loudest);
    out.snrDb = Db((m.band + roundingFloor) / (loudest.quiet + roundingFloor));

    // Band against its neighbours, per bin: the share of the band's power
    // that its neighbours do not explain.
    const double perBin = m.band / kBand.Count();
    const double neighbours = 0.5 * (m.below / kBelow.Count() + m.above / kAbove.Count());
    out.band = perBin > 0.0 ? Clamp01(1.0 - neighbours / perBin) : 0.0;

    Modulation(m.env, m.envMean, out);

    // A noise envelope already puts about a quarter of its beating at the
    // call's rates: only the share above that counts.
    const double beat = Clamp01((out.modulation - kNoiseModulation) / (1.0 - kNoiseModulation));
    out.score = Clamp01(beat * out.band);
    return out;
}

}  // namespace

ClipScore ScoreClip(const float* samples, size_t n) {
    std::vector<double> x(samples ? n : 0);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::isfinite(samples[i]) ? samples[i] : 0.0;
    return Score(x);
}

ClipScore ScoreClip(const int16_t* samples, size_t n) {
    std::vector<double> x(samples ? n : 0);
    for (size_t i = 0; i < x.size(); ++i) x[i] = samples[i] / 32768.0;
    return Score(x);
}

}  // namespace qv::scan
