// score_eval: how well the per-detection score separates calls from other
// sounds. Scores every wave clip under two folders (searched recursively),
// one of true calls and one of other sounds, and prints the count, the
// score's quantiles, the ROC AUC (the chance that a call scores above another
// sound, ties counting half) and what a threshold would keep.
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "scan/audio/Score.h"

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: score_eval [--list] CALLS_DIR OTHERS_DIR\n"
    "       score_eval [--list] [--threshold T] --calls DIR... --others DIR...\n"
    "\n"
    "Scores every .wav clip under CALLS_DIR (true calls) and OTHERS_DIR (other\n"
    "sounds) and prints, for each set, the count and the score's quantiles,\n"
    "then the ROC AUC of the score and of each of its factors, and the share\n"
    "of each set kept at a few thresholds. Clips must be mono 22050 Hz.\n"
    "\n"
    "  --list   also print one line per clip: set, score, snr_db,\n"
    "           modulation_hz, modulation, band, depth, path\n"
    "\n"
    "The second form takes any number of named sets, each folder's name being\n"
    "its set's name, and prints per set the clips, the median and 10th\n"
    "percentile of the score, the share kept at the threshold T (default 0.3),\n"
    "the precision there (calls kept among everything kept: a calls set\n"
    "against all other sounds, an other-sound set against all calls) and the\n"
    "AUC against all sets of the other kind; then the AUC of every calls set\n"
    "against every other-sound set. A clip or set whose name holds snrN (N in\n"
    "dB, may be negative) is a call at that in-band SNR: the calls at 6 dB or\n"
    "more get rows of their own. A file made.txt in a set's folder holding a\n"
    "number gives how many calls were made for it (shown as made, so clips\n"
    "against made is what the detector found). A file stored.tsv there (clip\n"
    "file name, score, beat, band, persistence, tab-separated) gives the scores\n"
    "the scan stored, made with the sound around each clip: those stand for\n"
    "the clips it names, the rest are scored alone.\n"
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
    std::string name;
    bool calls = false;
    long made = -1;  // calls made for the set, when made.txt tells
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

// What a scan stored for the clips of a set: file name -> score and parts.
std::map<std::string, std::array<double, 4>> ReadStored(const fs::path& dir) {
    std::map<std::string, std::array<double, 4>> out;
    std::ifstream in(dir / "stored.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        std::array<double, 4> v{};
        if (std::getline(fields, name, '\t') && fields >> v[0] >> v[1] >> v[2] >> v[3]) out[name] = v;
    }
    return out;
}

Set ScoreFolder(const fs::path& dir, double& seconds, size_t& stored) {
    Set set;
    const auto storedScores = ReadStored(dir);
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
        qv::scan::ClipScore s = qv::scan::ScoreClip(samples.data(), samples.size());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (const auto it = storedScores.find(p.filename().string()); it != storedScores.end()) {
            s.score = it->second[0];
            s.beat = it->second[1];
            s.band = it->second[2];
            s.persistence = it->second[3];
            ++stored;
        }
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

// The SNR a name gives as "snrN", N a whole number of dB.
std::optional<int> SnrOf(const std::string& name) {
    for (size_t at = name.find("snr"); at != std::string::npos; at = name.find("snr", at + 1)) {
        size_t i = at + 3;
        const bool negative = i < name.size() && name[i] == '-';
        if (negative) ++i;
        int v = 0, digits = 0;
        for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && digits < 4; ++i, ++digits)
            v = v * 10 + (name[i] - '0');
        if (digits > 0) return negative ? -v : v;
    }
    return std::nullopt;
}

std::optional<int> ClipSnr(const Set& set, const Scored& c) {
    const std::optional<int> own = SnrOf(fs::path(c.path).filename().string());
    return own ? own : SnrOf(set.name);
}

long ReadMade(const fs::path& dir) {
    std::FILE* f = std::fopen((dir / "made.txt").string().c_str(), "r");
    if (!f) return -1;
    long v = -1;
    if (std::fscanf(f, "%ld", &v) != 1 || v < 0) v = -1;
    std::fclose(f);
    return v;
}

std::vector<double> Scores(const std::vector<const Set*>& sets) {
    std::vector<double> v;
    for (const Set* s : sets) {
        for (const Scored& c : s->clips) v.push_back(c.s.score);
    }
    return v;
}

size_t Kept(const std::vector<double>& v, double t) {
    return static_cast<size_t>(std::count_if(v.begin(), v.end(), [t](double x) { return x >= t; }));
}

std::string Percent(size_t part, size_t whole) {
    if (whole == 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return b;
}

std::string Fixed(double v, int places, bool known = true) {
    if (!known) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", places, v);
    return b;
}

// One row of the per-set table: the set's own figures and those against all
// sets of the other kind.
struct Row {
    std::string name, kind;
    long made;  // -1: not known
    std::vector<double> scores;
};

void PrintRows(const std::vector<Row>& rows, const std::vector<double>& allCalls,
               const std::vector<double>& allOthers, double t) {
    size_t width = 4;
    for (const Row& r : rows) width = std::max(width, r.name.size());
    const int w = static_cast<int>(width);
    std::printf("%-*s %-6s %6s %6s %7s %7s %7s %9s %9s %7s\n", w, "set", "kind", "made", "clips", "median", "10%",
                "kept", "kept/made", "precision", "AUC");
    for (const Row& r : rows) {
        const bool calls = r.kind == "calls";
        const std::vector<double>& against = calls ? allOthers : allCalls;
        const size_t kept = Kept(r.scores, t);
        const size_t keptOther = Kept(against, t);
        const size_t callsKept = calls ? kept : keptOther;
        const bool any = !r.scores.empty();
        std::printf("%-*s %-6s %6s %6zu %7s %7s %7s %9s %9s %7s\n", w, r.name.c_str(), r.kind.c_str(),
                    r.made >= 0 ? std::to_string(r.made).c_str() : "-", r.scores.size(),
                    Fixed(any ? Quantile(r.scores, 0.5) : 0, 3, any).c_str(),
                    Fixed(any ? Quantile(r.scores, 0.1) : 0, 3, any).c_str(), Percent(kept, r.scores.size()).c_str(),
                    r.made >= 0 ? Percent(kept, static_cast<size_t>(r.made)).c_str() : "-",
                    Percent(callsKept, kept + keptOther).c_str(),
                    Fixed(calls ? Auc(r.scores, against) : Auc(against, r.scores), 4,
                          any && !against.empty())
                        .c_str());
    }
}

int RunSets(const std::vector<std::string>& callDirs, const std::vector<std::string>& otherDirs, double t,
            bool list) {
    double seconds = 0.0;
    size_t stored = 0;
    std::vector<Set> sets;
    for (const auto* group : {&callDirs, &otherDirs}) {
        for (const std::string& d : *group) {
            Set s = ScoreFolder(d, seconds, stored);
            s.name = fs::path(d).filename().string();
            if (s.name.empty()) s.name = fs::path(d).parent_path().filename().string();
            s.calls = group == &callDirs;
            s.made = ReadMade(d);
            sets.push_back(std::move(s));
        }
    }
    if (list) {
        for (const Set& set : sets) {
            for (const Scored& c : set.clips) {
                std::printf("%s\t%.4f\t%.2f\t%.2f\t%.4f\t%.4f\t%.4f\t%s\n", set.name.c_str(), c.s.score,
                            c.s.snrDb, c.s.modulationHz, c.s.modulation, c.s.band, c.s.depth, c.path.c_str());
            }
        }
    }
    std::vector<const Set*> calls, others;
    for (const Set& s : sets) (s.calls ? calls : others).push_back(&s);
    const std::vector<double> allCalls = Scores(calls), allOthers = Scores(others);

    std::vector<Row> rows;
    std::vector<double> callsAt6;
    long madeAll = 0;
    bool madeKnown = true;
    for (const Set* s : calls) {
        Row r{s->name, "calls", s->made, Scores({s})};
        madeKnown = madeKnown && s->made >= 0;
        madeAll += std::max(s->made, 0L);
        rows.push_back(r);
        std::vector<double> at6;
        for (const Scored& c : s->clips) {
            const std::optional<int> snr = ClipSnr(*s, c);
            if (snr && *snr >= 6) at6.push_back(c.s.score);
        }
        callsAt6.insert(callsAt6.end(), at6.begin(), at6.end());
        // A row of its own where the SNR sorts the set's clips.
        if (!at6.empty() && at6.size() != s->clips.size()) rows.push_back({s->name + ">=6dB", "calls", -1, at6});
    }
    rows.push_back({"all calls", "calls", madeKnown ? madeAll : -1, allCalls});
    rows.push_back({"calls>=6dB", "calls", -1, callsAt6});
    for (const Set* s : others) rows.push_back({s->name, "others", -1, Scores({s})});
    rows.push_back({"all others", "others", -1, allOthers});
    std::printf("threshold %.2f\n", t);
    PrintRows(rows, allCalls, allOthers, t);

    // AUC of each calls row against each other-sound set.
    std::printf("\nAUC, calls (rows) against other sounds (columns)\n");
    size_t width = 10;
    for (const Row& r : rows) width = std::max(width, r.name.size());
    std::printf("%-*s", static_cast<int>(width), "");
    for (const Set* o : others) std::printf(" %*s", static_cast<int>(std::max<size_t>(7, o->name.size())), o->name.c_str());
    std::printf(" %10s\n", "all others");
    for (const Row& r : rows) {
        if (r.kind != "calls") continue;
        std::printf("%-*s", static_cast<int>(width), r.name.c_str());
        for (const Set* o : others) {
            const std::vector<double> v = Scores({o});
            std::printf(" %*s", static_cast<int>(std::max<size_t>(7, o->name.size())),
                        Fixed(Auc(r.scores, v), 4, !r.scores.empty() && !v.empty()).c_str());
        }
        std::printf(" %10s\n", Fixed(Auc(r.scores, allOthers), 4, !r.scores.empty() && !allOthers.empty()).c_str());
    }
    const size_t n = allCalls.size() + allOthers.size();
    if (n > 0) {
        std::printf("\nscores: %zu of %zu clips as the scan stored them (with the sound around each), the rest scored alone\n",
                    stored, n);
        std::printf("scoring took %.3f ms a clip alone (%zu clips)\n", 1000.0 * seconds / static_cast<double>(n), n);
    }
    int unreadable = 0;
    for (const Set& s : sets) unreadable += s.unreadable;
    if (unreadable > 0) {
        std::printf("unreadable clips: %d\n", unreadable);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool list = false;
    std::vector<std::string> dirs, callDirs, otherDirs;
    std::vector<std::string>* into = &dirs;
    double threshold = 0.3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0) {
            list = true;
        } else if (std::strcmp(argv[i], "--calls") == 0) {
            into = &callDirs;
        } else if (std::strcmp(argv[i], "--others") == 0) {
            into = &otherDirs;
        } else if (std::strcmp(argv[i], "--threshold") == 0) {
            char* end = nullptr;
            if (i + 1 >= argc || (threshold = std::strtod(argv[++i], &end), *end != '\0') || end == argv[i] ||
                !(threshold >= 0.0 && threshold <= 1.0)) {
                std::fputs("score_eval: --threshold needs a number from 0 to 1\n", stderr);
                return 2;
            }
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            into->push_back(argv[i]);
        }
    }
    if (!callDirs.empty() || !otherDirs.empty()) {
        if (callDirs.empty() || otherDirs.empty() || !dirs.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        return RunSets(callDirs, otherDirs, threshold, list);
    }
    if (dirs.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    double seconds = 0.0;
    size_t stored = 0;
    const Set calls = ScoreFolder(dirs[0], seconds, stored);
    const Set others = ScoreFolder(dirs[1], seconds, stored);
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
