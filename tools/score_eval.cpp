// score_eval: how well the per-detection score separates calls from other
// sounds. Scores every wave clip under two folders (searched recursively),
// one of true calls and one of other sounds, and prints the count, the
// score's quantiles, the ROC AUC (the chance that a call scores above another
// sound, ties counting half) and what a threshold would keep.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/audio/Score.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: score_eval [--list] CALLS_DIR OTHERS_DIR\n"
    "\n"
    "Scores every .wav clip under CALLS_DIR (true calls) and OTHERS_DIR (other\n"
    "sounds) and prints, for each set, the count and the score's quantiles,\n"
    "then the ROC AUC of the score and of each of its factors, and the share\n"
    "of each set kept at a few thresholds. Clips must be mono 22050 Hz.\n"
    "\n"
    "  --list   also print one line per clip: set, score, snr_db,\n"
    "           modulation_hz, modulation, band, depth, path\n"
    "\n"
    "exit status: 0 done, 1 a clip could not be read, 2 bad usage or a set\n"
    "with no clips\n";

struct Scored {
    std::string path;
    qv::scan::ClipScore s;
};

struct Set {
    std::vector<Scored> clips;
    int unreadable = 0;
};

bool ReadClip(const fs::path& p, std::vector<int16_t>& out) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.string().c_str(), SFM_READ, &info);
    if (!f) {
        std::fprintf(stderr, "score_eval: %s: %s\n", p.string().c_str(), sf_strerror(nullptr));
        return false;
    }
    bool ok = info.channels == 1 && info.samplerate == qv::scan::kScoreRate && info.frames >= 0;
    if (!ok) {
        std::fprintf(stderr, "score_eval: %s: not mono %d Hz\n", p.string().c_str(), qv::scan::kScoreRate);
    } else {
        out.assign(static_cast<size_t>(info.frames), 0);
        const sf_count_t got = sf_read_short(f, out.data(), info.frames);
        out.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)));
    }
    sf_close(f);
    return ok;
}

Set ScoreFolder(const fs::path& dir, double& seconds) {
    Set set;
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".wav") files.push_back(it->path());
    }
    if (ec) std::fprintf(stderr, "score_eval: %s: %s\n", dir.string().c_str(), ec.message().c_str());
    std::sort(files.begin(), files.end());
    std::vector<int16_t> samples;
    for (const fs::path& p : files) {
        if (!ReadClip(p, samples)) {
            ++set.unreadable;
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const qv::scan::ClipScore s = qv::scan::ScoreClip(samples.data(), samples.size());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        set.clips.push_back({p.string(), s});
    }
    return set;
}

// Mann-Whitney form of the area under the ROC curve, ties counting half.
double Auc(const std::vector<double>& pos, const std::vector<double>& neg) {
    if (pos.empty() || neg.empty()) return 0.0;
    std::vector<double> n = neg;
    std::sort(n.begin(), n.end());
    double wins = 0.0;
    for (double v : pos) {
        const auto lo = std::lower_bound(n.begin(), n.end(), v);
        const auto hi = std::upper_bound(n.begin(), n.end(), v);
        wins += static_cast<double>(lo - n.begin()) + 0.5 * static_cast<double>(hi - lo);
    }
    return wins / (static_cast<double>(pos.size()) * static_cast<double>(neg.size()));
}

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

template <typename F>
std::vector<double> Values(const Set& s, F f) {
    std::vector<double> v;
    for (const Scored& c : s.clips) v.push_back(f(c.s));
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    bool list = false;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0) {
            list = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            dirs.push_back(argv[i]);
        }
    }
    if (dirs.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    double seconds = 0.0;
    const Set calls = ScoreFolder(dirs[0], seconds);
    const Set others = ScoreFolder(dirs[1], seconds);
    if (list) {
        for (const auto* set : {&calls, &others}) {
            for (const Scored& c : set->clips) {
                std::printf("%s\t%.4f\t%.2f\t%.2f\t%.4f\t%.4f\t%.4f\t%s\n", set == &calls ? "call" : "other",
                            c.s.score, c.s.snrDb, c.s.modulationHz, c.s.modulation, c.s.band, c.s.depth,
                            c.path.c_str());
            }
        }
    }
    if (calls.clips.empty() || others.clips.empty()) {
        std::fprintf(stderr, "score_eval: no clips in %s\n", calls.clips.empty() ? dirs[0].c_str() : dirs[1].c_str());
        return 2;
    }

    auto score = [](const qv::scan::ClipScore& s) { return s.score; };
    std::printf("%-8s %6s %7s %7s %7s %7s %7s %7s %7s\n", "set", "clips", "min", "10%", "25%", "median", "75%",
                "90%", "max");
    for (const auto* set : {&calls, &others}) {
        const std::vector<double> v = Values(*set, score);
        std::printf("%-8s %6zu", set == &calls ? "calls" : "others", v.size());
        for (double q : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0}) std::printf(" %7.3f", Quantile(v, q));
        std::printf("\n");
    }
    std::printf("AUC score %.4f (modulation %.4f, band %.4f, depth %.4f, snr %.4f)\n",
                Auc(Values(calls, score), Values(others, score)),
                Auc(Values(calls, [](const auto& s) { return s.modulation; }),
                    Values(others, [](const auto& s) { return s.modulation; })),
                Auc(Values(calls, [](const auto& s) { return s.band; }),
                    Values(others, [](const auto& s) { return s.band; })),
                Auc(Values(calls, [](const auto& s) { return s.depth; }),
                    Values(others, [](const auto& s) { return s.depth; })),
                Auc(Values(calls, [](const auto& s) { return s.snrDb; }),
                    Values(others, [](const auto& s) { return s.snrDb; })));
    std::printf("threshold  calls kept  others kept\n");
    for (double t : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}) {
        auto kept = [&](const Set& s) {
            size_t k = 0;
            for (const Scored& c : s.clips) k += c.s.score >= t ? 1 : 0;
            return 100.0 * static_cast<double>(k) / static_cast<double>(s.clips.size());
        };
        std::printf("%9.1f  %9.1f%%  %10.1f%%\n", t, kept(calls), kept(others));
    }
    const size_t n = calls.clips.size() + others.clips.size();
    std::printf("scoring took %.3f ms a clip\n", 1000.0 * seconds / static_cast<double>(n));
    if (calls.unreadable + others.unreadable > 0) {
        std::printf("unreadable clips: %d\n", calls.unreadable + others.unreadable);
        return 1;
    }
    return 0;
}
