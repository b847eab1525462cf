// --evaluate end to end: a generated season with known calls, scanned, then
// compared with truth that misses some calls and marks some that were never
// made, so that the counts below are known exactly.
#include <cmath>
#include <fstream>

#include "scan/evaluate/Evaluate.h"
#include "tests/scan/app/ScanFixture.h"

namespace qv::scan {
namespace {

using namespace qv::scan::test;

// One recording of the season: the calls generated in it (0.2 s each).
struct Night {
    const char* folder;
    const char* name;
    std::vector<int> calls;  // seconds
};

const Night kSeason[] = {
    {"A", "A_20260601_220000.wav", {3, 8, 13}},
    {"A", "A_20260602_220000.wav", {}},
    {"A", "A_20260603_220000.wav", {4, 9}},
    {"B", "B_20260601_230000.wav", {5, 10}},
    {"B", "B_20260604_230000.wav", {6}},
    {"B", "B_20260606_230000.wav", {7}},
};

class ScanEvaluate : public ScanEndToEnd {
protected:
    void SetUp() override {
        ScanEndToEnd::SetUp();
        if (IsSkipped()) return;
        size_t calls = 0;
        for (const Night& n : kSeason) {
            std::string args = "--duration 20 --noise white,0.01";
            for (int t : n.calls) args += " --call " + std::to_string(t);
            Gen(dir_ / "season" / n.folder / n.name, args);
            calls += n.calls.size();
        }
        std::string err;
        ASSERT_EQ(Scan("-q season -o out", &err), 0) << err;
        // The counts below hold when each generated call is one detection.
        ASSERT_EQ(DataRows(dir_ / "out" / "detections.csv"), calls) << Read(dir_ / "out" / "detections.csv");
    }

    int Evaluate(const std::string& args, std::string* out, std::string* err) {
        const fs::path o = dir_ / "eval.out", e = dir_ / "eval.err";
        const int st = RunOurs("quelvarn5-scan", dir_, "--evaluate " + args, e.string(), o.string());
        *out = Read(o);
        *err = Read(e);
        return st;
    }

    fs::path Path(const Night& n) { return fs::canonical(dir_ / "season" / n.folder / n.name); }

    // The rows of evaluation.csv over all listed detections, as
    // "level name tp fp fn precision recall".
    std::vector<std::string> Listed() {
        std::vector<EvaluationRow> rows;
        EXPECT_TRUE(ParseEvaluationCsv(Read(dir_ / "out" / "evaluation.csv"), rows, nullptr));
        std::vector<std::string> out;
        for (const EvaluationRow& r : rows) {
            if (!std::isnan(r.threshold)) continue;
            char rates[64];
            std::snprintf(rates, sizeof rates, " %.4f %.4f", r.precision, r.recall);
            out.push_back(r.level + " " + r.name + " " + std::to_string(r.tp) + " " + std::to_string(r.fp) + " " +
                          std::to_string(r.fn) + rates);
        }
        return out;
    }
};

TEST_F(ScanEvaluate, RavenTableWithBeginPath) {
    // One table over a file list, as Raven writes it: Begin Time runs across
    // the files, each selection in two views. A1 leaves out its call at 13
    // and marks one at 16 that was never made; A2 holds a call that was not
    // made; A3 is named by a path from another machine; B3 has no truth.
    struct Row {
        size_t night;
        double offset;
        bool elsewhere;
    } rows[] = {
        {0, 3, false}, {0, 8, false}, {0, 16, false}, {1, 10, false}, {2, 4, true},
        {2, 9, true},  {3, 5, false}, {3, 10, false}, {4, 6, false},
    };
    std::ofstream table(dir_ / "truth.selections.txt");
    table << "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tBegin Path\t"
             "File Offset (s)\tBegin File\n";
    int n = 0;
    for (const Row& r : rows) {
        const Night& night = kSeason[r.night];
        const std::string path = r.elsewhere ? std::string("E:\\survey\\season\\") + night.folder + "\\" + night.name
                                             : Path(night).string();
        ++n;
        for (const char* view : {"Waveform 1", "Spectrogram 1"}) {
            table << n << '\t' << view << "\t1\t" << 20.0 * static_cast<double>(r.night) + r.offset << '\t'
                  << 20.0 * static_cast<double>(r.night) + r.offset + 0.2 << "\t4000\t5500\t" << path << '\t'
                  << r.offset << '\t' << night.name << '\n';
        }
    }
    table.close();

    std::string out, err;
    ASSERT_EQ(Evaluate("truth.selections.txt -o out", &out, &err), 0) << err;
    EXPECT_EQ(Listed(), (std::vector<std::string>{
                            "recording season/A/A_20260601_220000.wav 2 1 1 0.6667 0.6667",
                            "recording season/A/A_20260602_220000.wav 0 0 1 nan 0.0000",
                            "recording season/A/A_20260603_220000.wav 2 0 0 1.0000 1.0000",
                            "recording season/B/B_20260601_230000.wav 2 0 0 1.0000 1.0000",
                            "recording season/B/B_20260604_230000.wav 1 0 0 1.0000 1.0000",
                            "site A 4 1 2 0.8000 0.6667",
                            "site B 3 0 0 1.0000 1.0000",
                            "overall all 7 1 2 0.8750 0.7778",
                        }));
    // Every detection is scored: 20 thresholds follow the listed block.
    std::vector<EvaluationRow> all;
    ASSERT_TRUE(ParseEvaluationCsv(Read(dir_ / "out" / "evaluation.csv"), all, nullptr));
    EXPECT_EQ(all.size(), 21u * 8u);
    EXPECT_EQ(CsvRows(dir_ / "out" / "evaluation_nights.csv"),
              (std::vector<std::string>{kEvaluationNightsHeader, "A,2026-06-01,3,3,2,1,1", "A,2026-06-02,1,0,0,1,0",
                                        "A,2026-06-03,2,2,2,1,1", "B,2026-06-01,2,2,2,1,1",
                                        "B,2026-06-04,1,1,1,1,1"}));
    EXPECT_NE(out.find("tp 7, fp 1, fn 2, precision 0.8750, recall 0.7778, f1 0.8235"), std::string::npos) << out;
    EXPECT_NE(out.find("present on 5 nights, detected on 4 of them; detections on 0 nights without a true call"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("1 scanned recording(s) without truth left out"), std::string::npos) << out;
    EXPECT_NE(err.find("no truth for season/B/B_20260606_230000.wav"), std::string::npos) << err;
}

TEST_F(ScanEvaluate, AudacityLabelFiles) {
    // One label file per recording, given as a folder; spectral lines below
    // the labels. B3's file is empty: no call there, so its detection is
    // false. B2 has no file.
    fs::create_directories(dir_ / "labels" / "more");
    auto labels = [&](const char* file, const std::string& text) { std::ofstream(dir_ / "labels" / file) << text; };
    labels("A_20260601_220000.txt",
           "3.000000\t3.200000\tcall\n\\\t4000.000000\t5500.000000\n8\t8.2\tcall\n\\\t4000\t5500\n16\t16.2\t\n");
    labels("A_20260602_220000.labels.txt", "10\t10.2\tfaint\n");
    labels("more/A_20260603_220000.txt", "4\t4.2\tx\r\n9\t9.2\tx\r\n");
    labels("B_20260601_230000.txt", "5\t5.2\n10\t10.2\n");
    labels("B_20260606_230000.txt", "");

    std::string out, err;
    ASSERT_EQ(Evaluate("labels -o out", &out, &err), 0) << err;
    EXPECT_EQ(Listed(), (std::vector<std::string>{
                            "recording season/A/A_20260601_220000.wav 2 1 1 0.6667 0.6667",
                            "recording season/A/A_20260602_220000.wav 0 0 1 nan 0.0000",
                            "recording season/A/A_20260603_220000.wav 2 0 0 1.0000 1.0000",
                            "recording season/B/B_20260601_230000.wav 2 0 0 1.0000 1.0000",
                            "recording season/B/B_20260606_230000.wav 0 1 0 0.0000 nan",
                            "site A 4 1 2 0.8000 0.6667",
                            "site B 2 1 0 0.6667 1.0000",
                            "overall all 6 2 2 0.7500 0.7500",
                        }));
    EXPECT_NE(out.find("present on 4 nights, detected on 3 of them; detections on 1 nights without a true call"),
              std::string::npos)
        << out;
    EXPECT_NE(err.find("no truth for season/B/B_20260604_230000.wav"), std::string::npos) << err;
}

TEST_F(ScanEvaluate, RefusedAndUnscannedTruthAreNamed) {
    std::ofstream(dir_ / "A_20260601_220000.txt") << "3\t3.2\n8\tx\n";              // damaged
    std::ofstream(dir_ / "B_20260601_230000.txt") << "5\t5.2\n10\t10.2\n30\t30.2\n";  // one past the end
    std::ofstream(dir_ / "C_20260601_230000.txt") << "1\t2\n";                       // not scanned
    std::ofstream(dir_ / "B_20260601_230000.labels.txt") << "5\t5.2\n";             // the same recording again
    std::string out, err;
    EXPECT_EQ(Evaluate("B_20260601_230000.txt A_20260601_220000.txt C_20260601_230000.txt "
                       "B_20260601_230000.labels.txt missing.txt -o out",
                       &out, &err),
              1);
    EXPECT_NE(err.find("A_20260601_220000.txt: line 2: end time 'x' is not a number"), std::string::npos) << err;
    EXPECT_NE(err.find("C_20260601_230000.txt: C_20260601_230000 is not among the scanned recordings"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("truth for season/B/B_20260601_230000.wav was given already by B_20260601_230000.txt"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("missing.txt: cannot be read"), std::string::npos) << err;
    EXPECT_NE(err.find("B_20260601_230000.txt: 1 call(s) begin after the end of season/B/B_20260601_230000.wav"),
              std::string::npos)
        << err;
    EXPECT_NE(out.find("C_20260601_230000 is not among the scanned recordings"), std::string::npos) << out;
    // What could be read is evaluated: the good file alone.
    EXPECT_EQ(Listed(), (std::vector<std::string>{
                            "recording season/B/B_20260601_230000.wav 2 0 1 1.0000 0.6667",
                            "site B 2 0 1 1.0000 0.6667",
                            "overall all 2 0 1 1.0000 0.6667",
                        }));

    // Bad usage: nothing is written.
    fs::create_directories(dir_ / "empty");
    const struct {
        const char* args;
        const char* says;
    } usage[] = {
        {"B_20260601_230000.txt -o empty", "holds no scan results"},
        {"B_20260601_230000.txt", "--evaluate needs -o OUTDIR"},
        {"-o empty", "--evaluate needs truth files"},
        {"--merge B_20260601_230000.txt -o empty", "--evaluate goes alone"},
    };
    for (const auto& u : usage) {
        EXPECT_EQ(Evaluate(u.args, &out, &err), 2) << u.args;
        EXPECT_NE(err.find(u.says), std::string::npos) << u.args << ": " << err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "empty" / "evaluation.csv"));
}

}  // namespace
}  // namespace qv::scan
