/*
 * Checks the log block by running it on real files and comparing the text it leaves behind. The
 * usual path is to build a block with MakeLog, fill its inputs, call Update, then read Error() and
 * the file. A written line is a 24-character time text and a space, then the values with one space
 * after each, then a newline, so offset 25 is where the values begin throughout. The clock is not
 * faked: tests read the time before and after Update, and StampedBetween accepts a second from
 * that range. Tests that depend on local time hold a ScopedTimeZone.
 */
#include "blocks/io/ToLogFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "block/NonFinite.h"
#include "platform/HostFile.h"
#include "tests/support/Portable.h"
#include "tests/support/TestBlock.h"
#include "tests/support/WaveFiles.h"

namespace qv {
namespace {

// Letters and digits folded to A, a and 9, so a time text compares by form.
std::string FoldForm(const std::string& s) {
    // Works on a copy. The else-if chain folds a character once at most, so "Mar 02" becomes "Aaa
    // 99" while spaces and colons stay and still have to match.
    std::string out = s;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = 'A';
        else if (c >= 'a' && c <= 'z') c = 'a';
        else if (c >= '0' && c <= '9') c = '9';
    }
    return out;
}


namespace fs = std::filesystem;
using test::ReadText;
using test::Scalar;
using test::ScratchCwd;
using test::TestBlock;
using test::Text;
using test::WriteText;

// The tests expect this name to reach temp/Calls/LogZera.txt under the current directory: drive
// dropped, backslashes turned, and "Temp" matched to an existing "temp".
constexpr const char* kModelLog = "c:\\Temp\\Calls\\LogZera.txt";

// The width goes in twice, as the block's first parameter and as the width of its bound input, so
// the two agree here. A test that needs them to differ has to build its TestBlock directly.
std::unique_ptr<TestBlock> MakeLog(int width, int timeBase, const std::string& name = kModelLog) {
    return std::make_unique<TestBlock>(RegisterToLogFile,
                                       std::vector<test::Param>{Scalar(width), Scalar(timeBase), Text(name)},
                                       std::vector<int>{width}, std::vector<int>{});
}

// Sets TZ for the scope of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        // The old value is copied into a string, because the pointer from getenv may go stale once
        // the environment changes. had_ keeps an unset TZ apart from one set to an empty text.
        if (const char* old = ::getenv("TZ")) {
            had_ = true;
            old_ = old;
        }
        test::SetEnvironment("TZ", tz);
    }
    ~ScopedTimeZone() { test::SetEnvironment("TZ", had_ ? old_.c_str() : nullptr); }

private:
    bool had_ = false;
    std::string old_;
};

// Calls the formatter directly, so expected stamps come from the same code the fixed texts below
// pin down.
std::string TimeText(std::time_t t, bool utc) {
    LogTimeText text;
    FormatLogTime(t, utc, text);
    return text.text;
}

// True when `line` starts with the time text of some second in [from, to].
bool StampedBetween(const std::string& line, std::time_t from, std::time_t to, bool utc) {
    // Both ends are included, as the clock may tick during Update. Comparing 25 characters takes
    // in the space after the time; a shorter line simply does not match.
    for (std::time_t t = from; t <= to; ++t) {
        if (line.compare(0, 25, TimeText(t, utc) + " ") == 0) return true;
    }
    return false;
}

class ToLogFileTest : public ::testing::Test {
protected:
    // Runs before each test body because one of them feeds rtMinusInf to the block.
    void SetUp() override { InitNonFinite(); }
    ScratchCwd cwd;
};

TEST_F(ToLogFileTest, DeclaresSizesAndSlots) {
    auto b = MakeLog(3, 1);
    EXPECT_EQ(b->rec.inputCount, 1);
    EXPECT_EQ(b->rec.inputPorts[0].width, 3);
    EXPECT_EQ(b->rec.inputPorts[0].directFeedthrough, 0);
    EXPECT_EQ(b->rec.outputCount, 0);
    EXPECT_EQ(b->rec.sampleTimeCount, 1);
    EXPECT_EQ(b->rec.samplePeriods[0], -1.0);
    EXPECT_EQ(b->rec.sampleOffsets[0], 1.0);
    // With Update set and no Start, a file that cannot be opened shows up as an error of Update,
    // which is where the failure tests look for it.
    EXPECT_NE(b->rec.methods.Update, nullptr);
    EXPECT_EQ(b->rec.methods.Start, nullptr);
}

// More values than the model bound are never declared, so a line holds only
// the values that exist.
TEST_F(ToLogFileTest, NeverDeclaresMoreThanTheBoundInput) {
    // The parameter asks for 3 values while the bound input has 1. The exact text after offset 25
    // shows that one value was written and nothing was read past the input.
    TestBlock b(RegisterToLogFile, {Scalar(3), Scalar(1), Text("log.txt")}, {1}, {});
    EXPECT_EQ(b.rec.inputPorts[0].width, 1);
    b.inputs[0][0] = 0.5;
    b.Update();
    ASSERT_EQ(b.Error(), nullptr);
    EXPECT_EQ(ReadText("log.txt").substr(25), "5.000000000000000e-01 \n");
}

TEST_F(ToLogFileTest, TimeTextIsFixedEnglishWithLeadingZeros) {
    // In a TZ text the sign counts westward, so -5 means local time is UTC plus five hours.
    ScopedTimeZone tz("QVT-5");  // five hours east of UTC, no daylight saving
    struct Case {
        std::time_t t;
        bool utc;
        const char* text;
    };
    // The same instant appears in both forms to show the shift: 1709251199 is 23:59:59 on Feb 29
    // in UTC, and five hours later it is 04:59:59 on Mar 1, so day, weekday and month roll over
    // together.
    const Case cases[] = {
        {0, true, "Thu Jan 01 00:00:00 1970"},
        {1835618709, true, "Thu Mar 02 14:05:09 2028"},
        {1709251199, true, "Thu Feb 29 23:59:59 2024"},
        {946631287, true, "Fri Dec 31 09:08:07 1999"},
        {2147483648, true, "Tue Jan 19 03:14:08 2038"},  // past 32-bit time
        {0, false, "Thu Jan 01 05:00:00 1970"},
        {1709251199, false, "Fri Mar 01 04:59:59 2024"},
    };
    for (const Case& c : cases) EXPECT_EQ(TimeText(c.t, c.utc), c.text) << c.t << " utc " << c.utc;
}

TEST_F(ToLogFileTest, AppendsCompleteLines) {
    fs::create_directories("temp/Calls");  // the model spells it "Temp"
    WriteText("temp/Calls/LogZera.txt", "old line\n");
    auto b = MakeLog(1, 1);
    b->inputs[0][0] = 0.5;
    // The two clock readings enclose both Update calls; the stamp checked below must lie between
    // them.
    const std::time_t before = std::time(nullptr);
    b->Update();
    b->inputs[0][0] = -42.25;
    b->Update();
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(b->Error(), nullptr);

    const std::string text = ReadText("temp/Calls/LogZera.txt");
    // Each new line: a time text of the form "Www Mmm DD hh:mm:ss YYYY", then
    // the value and one space.
    const std::string lines[] = {"old line", "5.000000000000000e-01 ", "-4.225000000000000e+01 "};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t end = text.find('\n', pos);
        // Has to stop the test here: with no newline found, the substr below would take a wrong
        // length.
        ASSERT_NE(end, std::string::npos) << text;
        const std::string line = text.substr(pos, end - pos);
        if (i == 0) {
            EXPECT_EQ(line, lines[0]);
        } else {
            ASSERT_GT(line.size(), 25u) << line;
            EXPECT_EQ(FoldForm(line.substr(0, 25)), "Aaa Aaa 99 99:99:99 9999 ") << line;
            EXPECT_EQ(line.substr(25), lines[i]) << line;
        }
        pos = end + 1;
    }
    // After three lines the position must be the end of the text, so nothing follows the last
    // newline.
    EXPECT_EQ(pos, text.size()) << text;
    // "old line" and its newline are 9 characters, so offset 9 is the first new line.
    EXPECT_TRUE(StampedBetween(text.substr(9), before, after, true)) << text;
    // No "Temp" beside "temp" (by name: a file system may ignore case).
    for (const auto& e : fs::directory_iterator(".")) EXPECT_NE(e.path().filename().string(), "Temp");
}

TEST_F(ToLogFileTest, WritesEveryValueAndNonFiniteOnes) {
    auto b = MakeLog(3, 1, "log.txt");
    b->inputs[0] = {1e300, rtMinusInf, -0.0};
    b->Update();
    ASSERT_EQ(b->Error(), nullptr);
    const std::string text = ReadText("log.txt");
    // 25 for the stamp; 23 for 1e300, whose exponent has three digits; 5 for "-inf "; 23 for the
    // negative zero, which keeps its sign; 1 for the newline. That makes 77.
    ASSERT_EQ(text.size(), 25u + 23 + 5 + 23 + 1) << text;
    EXPECT_EQ(text.substr(25), "1.000000000000000e+300 -inf -0.000000000000000e+00 \n");
}

TEST_F(ToLogFileTest, TimeBaseOneIsUtcAnythingElseLocal) {
    ScopedTimeZone tz("QVT-5");
    for (int timeBase : {1, 0, 2}) {
        SCOPED_TRACE(timeBase);
        // The block appends, so without this the stamp read below would be the one from the
        // previous pass.
        fs::remove("log.txt");
        auto b = MakeLog(1, timeBase, "log.txt");
        const std::time_t before = std::time(nullptr);
        b->Update();
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(b->Error(), nullptr);
        const std::string line = ReadText("log.txt");
        EXPECT_TRUE(StampedBetween(line, before, after, timeBase == 1)) << line;
        // The zones lie five hours apart, so a stamp cannot fit both readings, and a block that
        // ignored the time base would fail here.
        EXPECT_FALSE(StampedBetween(line, before, after, timeBase != 1)) << line;
    }
}

TEST_F(ToLogFileTest, OpenAndWriteFailures) {
    fs::create_directory("adir");
    struct Case {
        const char* what;
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"directory missing", "c:\\Temp\\Calls\\LogZera.txt", "Error opening log file"},
        {"path is a directory", "c:\\adir", "Error opening log file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = MakeLog(1, 1, c.name);
        b->Update();
        ASSERT_NE(b->Error(), nullptr);
        EXPECT_STREQ(b->Error(), c.error);
    }
    // A failed open must not create the missing directory under either spelling.
    EXPECT_FALSE(fs::exists("Temp"));
    EXPECT_FALSE(fs::exists("temp"));

    // Opening /dev/full succeeds but writing to it reports a full disk. The link gives it a name
    // in the current directory that the block can reach.
    if (fs::exists("/dev/full")) {
        fs::create_symlink("/dev/full", "full.txt");
        auto b = MakeLog(1, 1, "c:\\full.txt");
        b->Update();
        ASSERT_NE(b->Error(), nullptr);
        EXPECT_STREQ(b->Error(), "Error writing log file");
    }
}

// A line that cannot be written whole (the disk fills up part way through it)
// leaves the log exactly as it was, so the next line starts on a line of its
// own instead of continuing a torn one.
TEST_F(ToLogFileTest, LineThatDoesNotFitLeavesTheLogAsItWas) {
    fs::create_directories("temp/Calls");
    const std::string before = "Mon Dec 14 01:00:00 2026 -5.000000000000000e+01 \n";
    // The budgets cut the line before its first byte, within the stamp (3 and 10), right after the
    // stamp (25) and just before the newline (48).
    for (int64_t budget : {0, 3, 10, 25, 48}) {  // a line here is 49 bytes
        SCOPED_TRACE("disk full after " + std::to_string(budget) + " bytes");
        WriteText("temp/Calls/LogZera.txt", before);
        auto b = MakeLog(1, 1);
        b->inputs[0][0] = -42.0;
        host::SetWriteBudget(budget);
        b->Update();
        // Put back before the second block runs, whose 49 bytes must all get through.
        host::SetWriteBudget(-1);
        EXPECT_STREQ(b->Error(), "Error writing log file");
        EXPECT_EQ(ReadText("temp/Calls/LogZera.txt"), before);

        // A fresh block, since the first one already carries an error.
        auto next = MakeLog(1, 1);
        next->inputs[0][0] = -42.0;
        next->Update();
        ASSERT_EQ(next->Error(), nullptr);
        const std::string after = ReadText("temp/Calls/LogZera.txt");
        ASSERT_EQ(after.size(), before.size() + 49);
        EXPECT_EQ(after.compare(0, before.size(), before), 0);
        EXPECT_EQ(after.substr(before.size() + 25), "-4.200000000000000e+01 \n");
    }
}

}  // namespace
}  // namespace qv
