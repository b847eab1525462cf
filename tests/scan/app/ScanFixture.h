// The scanner as a user runs it: helpers shared by the end-to-end tests,
// which run the built programs on generated recordings in a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostIo.h"
#include "platform/HostProcess.h"
#include "scan/rebuild/Results.h"
#include "tests/support/Launch.h"
#include "tests/support/Process.h"

#ifndef QV_BINARY_DIR
#define QV_BINARY_DIR ""
#endif

namespace qv::scan::test {

namespace fs = std::filesystem;

inline std::string BinaryDir() {
    if (const char* env = std::getenv("QV_BINARY_DIR"); env && *env) return env;
    return QV_BINARY_DIR;
}

inline std::string Bin(const char* name) {
#ifdef _WIN32
    return BinaryDir() + "/" + name + ".exe";
#else
    return BinaryDir() + "/" + name;
#endif
}

inline std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// One of our programs as a shell command's first words.
inline std::string Cmd(const char* name) {
    const std::string launcher = qv::test::Launcher();
    return (launcher.empty() ? "" : Quote(launcher) + " ") + Quote(Bin(name));
}

// A POSIX shell command (tests that need other tools, sox among them; on
// Windows they find none of them).
inline int Shell(const std::string& cmd) {
#ifdef _WIN32
    (void)cmd;
    return 127;
#else
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
#endif
}

// One of our programs with the words of args (as a shell splits them),
// run in cwd to its end; its errors and output to the files named.
inline int RunOurs(const char* name, const fs::path& cwd, const std::string& args, const std::string& errPath = "",
                   const std::string& outPath = "") {
    std::vector<std::string> argv = {Bin(name)};
    for (std::string& w : qv::test::SplitWords(args)) argv.push_back(std::move(w));
    return qv::test::RunProgram(cwd.string(), argv, outPath, errPath);
}

inline std::string Read(const fs::path& p) {
    std::string s;
    ReadWholeFile(p.string(), s);
    return s;
}

inline std::vector<std::string> CsvRows(const fs::path& p) {
    std::vector<std::string> rows;
    std::istringstream in(Read(p));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        rows.push_back(line);
    }
    return rows;
}

// Rows of a table below its header.
inline size_t DataRows(const fs::path& csv) { return CsvRows(csv).size() - 1; }

inline std::vector<int16_t> WaveSamples(const fs::path& p) {
    const std::string b = Read(p);
    // Our generated files and the detector's clips: one 44-byte header.
    std::vector<int16_t> s;
    for (size_t i = 44; i + 1 < b.size(); i += 2) {
        s.push_back(static_cast<int16_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8)));
    }
    return s;
}

class ScanEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(Bin("quelvarn5-scan")) || !fs::exists(Bin("gen_recording"))) {
            GTEST_SKIP() << "programs not built in " << BinaryDir();
        }
        dir_ = fs::temp_directory_path() / ("qv_scan_e2e_" + std::to_string(host::ProcessId()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    bool HaveSox() { return Shell("command -v sox >/dev/null 2>&1") == 0; }

    void Gen(const fs::path& out, const std::string& args) {
        fs::create_directories(out.parent_path());
        ASSERT_EQ(RunOurs("gen_recording", dir_, args + " " + Quote(out.string())), 0);
    }

    int Scan(const std::string& args, std::string* err = nullptr) {
        const fs::path errFile = dir_ / "scan.err";
        const int st = RunOurs("quelvarn5-scan", dir_, args, errFile.string());
        if (err) *err = Read(errFile);
        return st;
    }

    std::map<std::string, RecordingResult> Results(const fs::path& out) {
        std::map<std::string, RecordingResult> m;
        for (RecordingResult& r : LoadResults(out.string(), nullptr)) m[r.recording] = r;
        return m;
    }

    fs::path dir_;
};

// Starts the scan in the background.
inline qv::test::Program StartScan(const fs::path& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> all = {Bin("quelvarn5-scan")};
    all.insert(all.end(), args.begin(), args.end());
    return qv::test::StartProgram(cwd.string(), all);
}

// Waits (up to a minute) until the scan in cwd/outdir has started its first
// worker, so that a signal finds it running rather than starting up.
inline void WaitForFirstWorker(const fs::path& outdir) {
    const auto t0 = std::chrono::steady_clock::now();
    // The first recording's clip folder, made by its worker once it starts.
    while (!fs::exists(outdir / ".work" / "1") &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline bool LockFree(const fs::path& outdir) {
    if (!fs::exists(outdir / ".lock")) return true;
    host::FileLock lock;
    return lock.Take((outdir / ".lock").string(), false, nullptr) == host::FileLock::Result::kHeld;
}

}  // namespace qv::scan::test
