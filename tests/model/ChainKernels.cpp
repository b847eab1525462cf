/*
 * Checks array kernels on doubles by running them with the wide lanes off and then on, and
 * comparing the stored bits. A table pairs a call of each kernel with a scalar formula for one
 * element; the first test walks that table over seeded inputs, while the other two probe the
 * yes/no scans with hand-placed values. The lane choice is state held by the host layer, so the
 * tests that switch it read it first and put it back at the end.
 */
#include "model/ChainKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/SignalChain.h"
#include "platform/CpuLanes.h"

namespace qv::chain {
namespace {

// Values that tell the logic apart: signed zeros, NaN, infinities, tiny and
// huge numbers, flags, and plain noise.
std::vector<double> Values(int n, uint32_t seed) {
    const double special[] = {0.0, -0.0, 1.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::denorm_min(), 1e308, 1e-300};
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::vector<double> v(n);
    // About one draw in three picks a special value, so ordinary and special numbers meet within
    // the same group of lanes.
    for (int i = 0; i < n; ++i) v[i] = gen() % 3 == 0 ? special[gen() % std::size(special)] : u(gen);
    return v;
}

// Compares storage, not value: 0.0 and -0.0 differ here, while two NaNs with the same bits match,
// the reverse of ==. The empty check comes first because data() may then be null, which memcmp
// must not be given.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Each kernel writes its outputs from three inputs; both lane sets must give
// the same bits as the plain element-by-element form, at lengths that leave
// every kind of remainder.
struct KernelCase {
    const char* name;
    // How many of the five vectors passed to run are compared; the rest keep their fill.
    int outputs;
    std::function<void(const double* a, const double* b, const double* c, std::vector<double>* out, int n)> run;
    // May be null, in which case the two lane sets are compared with each other and with nothing
    // else.
    std::function<void(double a, double b, double c, double* out)> element;
};

const KernelCase kCases[] = {
    {"Squares", 1, [](auto a, auto, auto, auto out, int n) { Squares(a, out[0].data(), n); },
     [](double a, double, double, double* o) { o[0] = a * a; }},
    {"AddConstant", 1, [](auto a, auto, auto, auto out, int n) { AddConstant(a, 0.3, out[0].data(), n); },
     [](double a, double, double, double* o) { o[0] = a + 0.3; }},
    {"Scale", 1, [](auto a, auto, auto, auto out, int n) { Scale(1.5e-4, a, out[0].data(), n); },
     [](double a, double, double, double* o) { o[0] = 1.5e-4 * a; }},
    {"Sum", 1, [](auto a, auto b, auto, auto out, int n) { Sum(a, b, out[0].data(), n); },
     [](double a, double b, double, double* o) { o[0] = a + b; }},
    {"Quotient", 1, [](auto a, auto b, auto, auto out, int n) { Quotient(a, b, out[0].data(), n); },
     [](double a, double b, double, double* o) { o[0] = a / b; }},
    {"FlagAbove", 1, [](auto a, auto, auto, auto out, int n) { FlagAbove(0.25, a, out[0].data(), n); },
     [](double a, double, double, double* o) { o[0] = Flag(0.25 < a); }},
    {"FlagBoth", 1, [](auto a, auto b, auto, auto out, int n) { FlagBoth(a, b, out[0].data(), n); },
     [](double a, double b, double, double* o) { o[0] = (a != 0.0 && !std::isnan(a) && b != 0.0 && !std::isnan(b)) ? 1.0 : 0.0; }},
    {"RisingEdges", 1, [](auto a, auto b, auto, auto out, int n) { RisingEdges(a, b, out[0].data(), n); },
     [](double a, double b, double, double* o) { o[0] = (a != 0.0 && !std::isnan(a) && !(b != 0.0 && !std::isnan(b))) ? 1.0 : 0.0; }},
    {"SpectrumProduct", 1,
     [](auto a, auto b, auto, auto out, int n) {
         // The count passed is n / 2, so odd lengths skip the call and both lane sets keep the
         // same fill.
         if (n % 2 == 0) SpectrumProduct(a, b, out[0].data(), n / 2);
     },
     nullptr},
    {"PeakFirst", 5,
     [](auto a, auto b, auto c, auto out, int n) {
         PeakFirst({a, b, c, out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data(), 1e-9, 1.2, 0.5},
                   n);
     },
     [](double delayed, double count, double energy, double* o) {
         const double p = delayed + 1e-9;
         o[0] = p;
         // Multiplies by the reciprocal instead of dividing p by energy: the two can round
         // differently, which could turn the flag near the threshold. With delayed 2, count 0.25
         // and energy 1, the flags o[1] to o[4] are 1, 0, 1, 0.
         o[1] = (1.2 < (1.0 / energy) * p) ? 1.0 : 0.0;
         o[2] = (0.5 < count) ? 1.0 : 0.0;
         o[3] = (o[1] != 0.0 || o[2] != 0.0) ? 1.0 : 0.0;
         o[4] = (1.2 < energy / p) ? 1.0 : 0.0;
     }},
    {"Valve", 3,
     [](auto a, auto b, auto c, auto out, int n) {
         Valve({a, b, c, out[0].data(), out[1].data(), out[2].data(), 0.7}, n);
     },
     [](double seconds, double edgeTime, double pulse, double* o) {
         const double e = seconds - edgeTime;
         o[0] = e;
         o[1] = (0.7 < e) ? 1.0 : 0.0;
         // o[1] is 0 or 1, so just the pulse needs the NaN test. With seconds 2, edgeTime 1 and
         // pulse -1, e is 1 and both flags are 1; a NaN pulse clears the last one.
         o[2] = (pulse != 0.0 && !std::isnan(pulse) && o[1] != 0.0) ? 1.0 : 0.0;
     }},
};

TEST(ChainKernels, BothLaneSetsGiveThePlainResultBitForBit) {
    const bool hadWide = host::WideLanes();
    for (const KernelCase& k : kCases) {
        for (int n : {0, 1, 3, 4, 7, 16, 33, 200, 8192}) {
            SCOPED_TRACE(std::string(k.name) + " n=" + std::to_string(n));
            const std::vector<double> a = Values(n, 1), b = Values(n, 2), c = Values(n, 3);
            std::vector<std::vector<double>> results;
            // The narrow run must come first: its outputs fill the front of results, and the
            // checks below index on that. Where wide lanes can't be switched on, the narrow
            // results stand alone.
            for (bool wide : {false, true}) {
                if (wide && !host::SetWideLanes(true)) continue;
                if (!wide) host::SetWideLanes(false);
                std::vector<double> out[5];
                // Sizes the outputs, and the -3.0 makes an element the kernel left unwritten stand
                // out.
                for (auto& o : out) o.assign(n, -3.0);
                k.run(a.data(), b.data(), c.data(), out, n);
                for (int j = 0; j < k.outputs; ++j) results.push_back(out[j]);
            }
            if (k.element) {
                std::vector<double> out[5];
                for (auto& o : out) o.assign(n, -3.0);
                for (int i = 0; i < n; ++i) {
                    double e[5];
                    k.element(a[i], b[i], c[i], e);
                    for (int j = 0; j < k.outputs; ++j) out[j][i] = e[j];
                }
                // Checks the narrow results, which sit at the front; the wide ones are tied to the
                // plain form through them.
                for (int j = 0; j < k.outputs; ++j) EXPECT_TRUE(SameBits(results[j], out[j])) << "output " << j;
            }
            // Matches each wide output with its narrow twin: for five outputs, results[7] is
            // compared with results[2]. Without a wide run the loop has nothing to do.
            for (size_t r = k.outputs; r < results.size(); ++r)
                EXPECT_TRUE(SameBits(results[r], results[r % k.outputs])) << "wide output " << r % k.outputs;
        }
    }
    // EXPECT failures don't leave the test, so this line is still reached after a mismatch; an
    // ASSERT above would skip it.
    host::SetWideLanes(hadWide);
}

// Inactive means zero of either sign or NaN; anything else counts as active, however small or
// negative.
TEST(ChainKernels, AnyActiveFindsTheOneActiveValueAnywhere) {
    const bool hadWide = host::WideLanes();
    for (bool wide : {false, true}) {
        if (wide && !host::SetWideLanes(true)) continue;
        if (!wide) host::SetWideLanes(false);
        for (int n : {0, 1, 5, 16, 17, 8193}) {
            std::vector<double> x(n, 0.0);
            // Every third element becomes NaN at even indices and -0.0 at odd ones: 0 is NaN, 3 is
            // -0.0, 6 is NaN.
            for (int i = 0; i < n; i += 3) x[i] = i % 2 ? -0.0 : std::numeric_limits<double>::quiet_NaN();
            EXPECT_FALSE(AnyActive(x.data(), n)) << "n=" << n << " wide=" << wide;
            for (int at : {0, n / 2, n - 1}) {
                // With no elements, n - 1 would be -1 and there is nothing to overwrite.
                if (n == 0) continue;
                std::vector<double> y = x;
                // Tiny and negative, so a test for values above zero or above some tolerance would
                // miss it.
                y[at] = -1e-300;
                EXPECT_TRUE(AnyActive(y.data(), n)) << "n=" << n << " at=" << at << " wide=" << wide;
            }
        }
    }
    host::SetWideLanes(hadWide);
}

// NaN counts as inactive on both sides: NaN then 0 is no edge, but 1 then NaN is one. The last
// case has its edge at the final pair, after a rise and a plateau.
TEST(ChainKernels, AnyFallingEdgeNeedsAnActiveValueBeforeAnInactiveOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::vector<double> x;
        bool want;
    } cases[] = {
        {{}, false},         {{1.0}, false},     {{1.0, 0.0}, true},     {{0.0, 1.0}, false},
        {{nan, 0.0}, false}, {{1.0, nan}, true}, {{-2.0, -0.0}, true},   {{1.0, 1.0, 1.0}, false},
        {{0.0, 1.0, 1.0, 0.0}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(AnyFallingEdge(c.x.data(), static_cast<int>(c.x.size())), c.want);
}

}  // namespace
}  // namespace qv::chain
