#include "platform/HostPath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/WaveFiles.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchCwd;
using test::WriteText;

class HostPathTest : public ::testing::Test {
protected:
    ScratchCwd cwd;
};

struct TextCase {
    const char* model;
    const char* host;
};

// Nothing exists in the scratch directory: only the text rules apply.
TEST_F(HostPathTest, TextRules) {
    const TextCase cases[] = {
        {"c:\\My Recordings\\Soundfile.wav", "My Recordings/Soundfile.wav"},
        {"C:\\stop.txt", "stop.txt"},
        {"d:\\a\\b", "a/b"},
        {"Z:/a/b", "a/b"},
        {"c:stop.txt", "stop.txt"},
        {"\\stop.txt", "stop.txt"},
        {"/stop.txt", "stop.txt"},
        {"stop.txt", "stop.txt"},
        {"a/b\\c", "a/b/c"},
        {"c:\\\\a\\\\\\b\\", "a/b"},
        {"c:\\.\\a\\.\\b", "a/b"},
        {"", "."},
        {"c:", "."},
        {"c:\\", "."},
        {"1:\\a", "1:/a"},  // not a drive letter
        {"a:b:c", "b:c"},
        // ".." never climbs above the working directory.
        {"c:\\..\\..\\etc\\passwd", "etc/passwd"},
        {"c:\\a\\..\\b", "b"},
        {"c:\\a\\b\\..\\..\\..\\c", "c"},
        {"..", "."},
        {"a\\...\\b", "a/.../b"},  // only ".." itself is special
    };
    for (const TextCase& c : cases) EXPECT_EQ(HostPath(c.model), c.host) << c.model;
}

TEST_F(HostPathTest, ModelPathsFindExistingDirectoriesWhateverTheirCase) {
    fs::create_directories("temp/Calls");
    fs::create_directories("My Recordings");
    WriteText("My Recordings/Soundfile.wav", "x");
    WriteText("STOP.TXT", "x");

    EXPECT_EQ(HostPath("c:\\My Recordings\\Soundfile.wav"), "My Recordings/Soundfile.wav");
    EXPECT_EQ(HostPath("c:\\MY RECORDINGS\\soundFILE.WAV"), "My Recordings/Soundfile.wav");
    // One directory, spelled two ways by the model.
    EXPECT_EQ(HostPath("c:\\temp\\Calls"), "temp/Calls");
    EXPECT_EQ(HostPath("c:\\Temp\\Calls\\LogZera.txt"), "temp/Calls/LogZera.txt");
    EXPECT_EQ(HostPath("c:\\stop.txt"), "STOP.TXT");
}

TEST_F(HostPathTest, MissingComponentsKeepTheirSpelling) {
    fs::create_directories("Temp");
    // "calls" does not exist: it and everything after it stay as written.
    EXPECT_EQ(HostPath("c:\\TEMP\\calls\\Sub\\LogZera.txt"), "Temp/calls/Sub/LogZera.txt");
    EXPECT_EQ(HostPath("c:\\nowhere\\temp"), "nowhere/temp");
}

TEST_F(HostPathTest, ExactSpellingWinsAndCaseVariantsResolveDeterministically) {
#ifdef _WIN32
    GTEST_SKIP() << "names that differ only in case cannot exist side by side";
#endif
    fs::create_directories("temp");
    fs::create_directories("Temp");
    fs::create_directories("TEMP");
    EXPECT_EQ(HostPath("c:\\Temp"), "Temp");
    EXPECT_EQ(HostPath("c:\\temp"), "temp");
    // No exact match: the smallest name in byte order ("TEMP" < "Temp" < "temp").
    EXPECT_EQ(HostPath("c:\\tEMP"), "TEMP");
}

TEST_F(HostPathTest, OnlyAsciiLettersFoldAndAFileStopsTheLookup) {
    // "Ärger.txt"; a path from a char string would be in the ANSI code page
    // on Windows.
    WriteText(fs::path(std::u8string(u8"\u00C4rger.txt")), "x");
    EXPECT_EQ(HostPath("c:\\\xC3\x84RGER.TXT"), "\xC3\x84rger.txt");
    EXPECT_EQ(HostPath("c:\\\xC3\xA4rger.txt"), "\xC3\xA4rger.txt");  // "ä" is not "Ä"

    WriteText("file", "x");
    EXPECT_EQ(HostPath("c:\\FILE\\inside"), "file/inside");
}

TEST_F(HostPathTest, ParentStepsAreResolvedBeforeLookup) {
    fs::create_directories("Calls");
    // "x\.." is gone before anything is looked up, so "x" need not exist.
    EXPECT_EQ(HostPath("c:\\x\\..\\calls"), "Calls");
#ifndef _WIN32  // symbolic links need a privilege there
    // A link inside the working directory cannot be used to climb out.
    fs::create_directory_symlink("/", "root");
    EXPECT_EQ(HostPath("c:\\root\\..\\..\\calls"), "Calls");
#endif
}

TEST_F(HostPathTest, OverlongComponentIsKeptAsWritten) {
    std::string longName(1000, 'a');
    EXPECT_EQ(HostPath("c:\\" + longName + "\\b"), longName + "/b");
}

}  // namespace
}  // namespace qv
