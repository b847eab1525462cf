// The model's stores, hashed after every step, and the clips it writes,
// against a list made once from the plain element-by-element code. Any
// change that moves a single bit of any signal, state or work value in any
// step shows up here with the step where it first happens.
//
// The model's filter taps, twiddles and levels come from sin, cos and log10
// (the program's own, platform/RoundedMath.h), and the list is named after a
// fingerprint of their results: should those ever change, the list is looked
// for under a new name. QV_WRITE_STORE_HASHES=1 writes the list for the
// functions in use instead of checking it; do that only from a code path
// known to be right (the plain element-by-element code of commit 5f27d01
// built with them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/dsp/ComplexFft.h"
#include "model/DetectorModel.h"
#include "model/ModelAssembly.h"
#include "model/SignalChain.h"
#include "platform/CpuLanes.h"
#include "platform/RoundedMath.h"
#include "tests/support/ModelDriver.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr int kSteps = 120;  // 44.6 s: calls, clips, and the silence after the recording's end
constexpr double kRecordingSeconds = 40.0;

// 64-bit FNV-1a over whole 8-byte words: fast enough for every step.
struct Hash {
    uint64_t h = 1469598103934665603ull;
    void Words(const void* p, size_t bytes) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i + 8 <= bytes; i += 8) {
            uint64_t w;
            std::memcpy(&w, b + i, 8);
            h = (h ^ w) * 1099511628211ull;
        }
        for (size_t i = bytes & ~size_t{7}; i < bytes; ++i) h = (h ^ b[i]) * 1099511628211ull;
    }
};

// Pointer work holds addresses, which differ from run to run; every other
// store is hashed whole, the unused room included, or with the two clip
// windows left out (maskWindows).
uint64_t HashOfStores(const ModelRecord* root, bool maskWindows = false) {
    Hash h;
    if (maskWindows) {
        const double* store = SignalStore();
        const double* end = store + kSignalStoreSize;
        const double* windows[2] = {BlockOutput(blk::kAudioFifo), BlockOutput(blk::kGateFifo)};
        std::sort(std::begin(windows), std::end(windows));
        const double* at = store;
        for (const double* w : windows) {
            h.Words(at, sizeof(double) * static_cast<size_t>(w - at));
            at = w + 32768;
        }
        h.Words(at, sizeof(double) * static_cast<size_t>(end - at));
    } else {
        h.Words(SignalStore(), sizeof(double) * kSignalStoreSize);
    }
    h.Words(root->discState, sizeof(double) * kDiscStateStoreSize);
    h.Words(root->realWork, sizeof(double) * kRealWorkStoreSize);
    h.Words(root->intWork, sizeof(int32_t) * kIntWorkStoreSize);
    h.Words(root->modeVector, sizeof(int32_t) * kModeVectorSize);
    return h.h;
}

// Quiet noise with calls every 3.5 s from 2 s: a 4750 Hz carrier, fully
// modulated at 67.5 Hz, 0.2 s under 10 ms raised-cosine ramps.
std::vector<int16_t> Recording() {
    const auto count = static_cast<int64_t>(kRecordingSeconds * test::kSampleRate);
    std::vector<int16_t> noise = test::Noise(count, 7, 300);
    std::vector<int16_t> s(noise.begin(), noise.end());
    const double pi = 3.141592653589793;
    for (double t0 = 2.0; t0 + 0.2 < kRecordingSeconds; t0 += 3.5) {
        const auto first = static_cast<int64_t>(t0 * test::kSampleRate);
        const auto len = static_cast<int64_t>(0.2 * test::kSampleRate);
        const auto ramp = static_cast<int64_t>(0.01 * test::kSampleRate);
        for (int64_t i = 0; i < len; ++i) {
            const double t = i / test::kSampleRate;
            double env = 1.0;
            if (i < ramp) env = 0.5 - 0.5 * rounded::Cos(pi * i / ramp);
            if (len - 1 - i < ramp) env = 0.5 - 0.5 * rounded::Cos(pi * (len - 1 - i) / ramp);
            const double am = 0.5 - 0.5 * rounded::Cos(2 * pi * 67.5 * t);
            const double v = 0.5 * env * am * rounded::Sin(2 * pi * 4750.0 * t);
            const auto at = static_cast<size_t>(first + i);
            s[at] = static_cast<int16_t>(std::clamp<long>(std::lround(32767.0 * v) + s[at], -32768, 32767));
        }
    }
    return s;
}

std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

// "step N HASH" per step, then "clip NAME HASH" per clip, by name. The
// model writes both clip windows whole in every step unless lazyWindows.
std::vector<std::string> RunAndList(bool lazyWindows = false, bool maskWindows = false) {
    test::ModelScratch scratch(Recording());
    std::vector<std::string> lines;
    chain::SetClipWindowsAlwaysWritten(!lazyWindows);
    {
        test::ModelDriver driver;
        driver.Start();
        for (int k = 0; k < kSteps; ++k) {
            driver.Step();
            if (driver.Error() != nullptr) ADD_FAILURE() << "step " << k << ": " << driver.Error();
            lines.push_back("step " + std::to_string(k) + " " + Hex(HashOfStores(driver.root, maskWindows)));
        }
    }
    chain::SetClipWindowsAlwaysWritten(false);
    std::vector<fs::path> clips;
    for (const auto& e : fs::directory_iterator(scratch.Dir() / "temp" / "Calls"))
        if (e.path().filename().string().rfind("Zera_", 0) == 0) clips.push_back(e.path());
    std::sort(clips.begin(), clips.end());
    for (const fs::path& p : clips) {
        std::ifstream in(p, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Hash h;
        h.Words(bytes.data(), bytes.size());
        lines.push_back("clip " + p.filename().string() + " " + Hex(h.h));
    }
    return lines;
}

// Results of the math functions the model uses, over the angles of its
// transforms and a spread of levels.
std::string MathFingerprint() {
    Hash h;
    for (int32_t span = 4; span <= 65536; span *= 4) {
        const double d = 8.0 * std::atan(1.0) / span;
        for (int32_t j = 0; j < span / 2; ++j) {
            const double v[2] = {rounded::Cos(j * d), rounded::Sin(j * d)};
            h.Words(v, sizeof v);
        }
    }
    for (int k = 1; k < 4000; ++k) {
        const double v = rounded::Log10(k * 1.37e-9);
        h.Words(&v, sizeof v);
    }
    return Hex(h.h).substr(0, 8);
}

fs::path ListPath() {
    return fs::path(QV_SOURCE_DIR) / "tests" / "model" / "data" / ("store_hashes_" + MathFingerprint() + ".txt");
}

// Both lane sets of the hot loops and transforms must give the list.
struct Lanes {
    const char* name;
    bool wide;
};
void PrintTo(const Lanes& l, std::ostream* os) { *os << l.name; }

class StoreHash : public ::testing::TestWithParam<Lanes> {
protected:
    void SetUp() override {
        if (host::SetWideLanes(GetParam().wide) != GetParam().wide) GTEST_SKIP() << "no AVX2 on this processor";
    }
    void TearDown() override { host::SetWideLanes(true); }
};

TEST_P(StoreHash, EveryStepAndEveryClipMatchesTheReferenceList) {
    const fs::path listPath = ListPath();
    const std::vector<std::string> lines = RunAndList();
    if (const char* w = std::getenv("QV_WRITE_STORE_HASHES"); w && std::string(w) == "1") {
        fs::create_directories(listPath.parent_path());
        std::ofstream out(listPath);
        for (const std::string& l : lines) out << l << '\n';
        GTEST_SKIP() << "reference list written to " << listPath;
    }
    std::ifstream in(listPath);
    ASSERT_TRUE(in) << "no reference list for this math library: " << listPath;
    std::vector<std::string> want;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) want.push_back(l);

    // The recording must give clips, or the clip path would go unchecked.
    ASSERT_GE(std::count_if(want.begin(), want.end(), [](const std::string& l) { return l.rfind("clip ", 0) == 0; }),
              5);
    const size_t common = std::min(want.size(), lines.size());
    for (size_t i = 0; i < common; ++i) {
        ASSERT_EQ(lines[i], want[i]) << "first difference at line " << i + 1;
    }
    EXPECT_EQ(lines.size(), want.size());
}

// The run as the program makes it, leaving the clip windows unwritten in
// the steps where nothing reads them: every other value of every store in
// every step, and every clip, as when they are written in every step.
TEST(StoreHashLazyWindows, OnlyTheUnreadWindowRowsDiffer) {
    const std::vector<std::string> eager = RunAndList(false, true);
    const std::vector<std::string> lazy = RunAndList(true, true);
    ASSERT_EQ(eager.size(), lazy.size());
    for (size_t i = 0; i < eager.size(); ++i) ASSERT_EQ(lazy[i], eager[i]) << "first difference at line " << i + 1;

    // The windows do go unwritten in some steps, or this would prove nothing.
    std::ifstream in(ListPath());
    ASSERT_TRUE(in) << "no reference list for this math library: " << ListPath();
    std::vector<std::string> want;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) want.push_back(l);
    const std::vector<std::string> whole = RunAndList(true, false);
    ASSERT_EQ(whole.size(), want.size());
    size_t skipped = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
        if (whole[i].rfind("clip ", 0) == 0)
            EXPECT_EQ(whole[i], want[i]);
        else
            skipped += whole[i] != want[i];
    }
    EXPECT_GT(skipped, size_t{kSteps / 2});
}

INSTANTIATE_TEST_SUITE_P(Lanes, StoreHash, ::testing::Values(Lanes{"Portable", false}, Lanes{"Wide", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
