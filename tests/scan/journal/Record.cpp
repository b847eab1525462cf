#include "scan/journal/Record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace qv::scan {
namespace {

using namespace std::string_literals;

// The lines of a record with the header "test 1"; they point into text.
std::vector<RecordLine> Split(const std::string& text) {
    std::vector<RecordLine> lines;
    std::string why;
    EXPECT_TRUE(SplitRecord(text, "test 1", lines, &why)) << why;
    return lines;
}

// Any text stays in its field and comes back as it was: a tab or line end
// would split the record, a backslash be taken for an escape.
TEST(ScanRecord, TextFieldsRoundTripWhateverTheyHold) {
    const std::string cases[] = {
        "",
        "\t",
        "\n",
        "\r\n",
        "\\",
        "ends in \\",
        "\\n is not a line end",
        "\\\\t",
        "a\tb\nc\\d\re",
        "fj\xC3\xA6ll \xE2\x80\x8B \xF0\x9F\x90\xA6",  // non-ASCII, a zero-width space, a bird
        "\xFF\xFE not UTF-8",
        "nul\0inside"s,
        "end",
        "quelvarn5-scan result 1",
        std::string(10000, '\\'),
    };
    for (const std::string& c : cases) {
        RecordWriter w("test 1");
        w.Line("k").Text(c).Text("after");
        const std::string text = w.Finish();
        const std::string field = EscapeField(c);
        EXPECT_EQ(field.find_first_of("\t\n\r"), std::string::npos);
        EXPECT_EQ(text, "test 1\nk\t" + field + "\tafter\nend\n");
        const std::vector<RecordLine> lines = Split(text);
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].fields.size(), 2u) << field;
        std::string back, after, error;
        ASSERT_TRUE(lines[0].Text(0, back, &error)) << error;
        EXPECT_EQ(back, c);
        ASSERT_TRUE(lines[0].Text(1, after, &error)) << error;
        EXPECT_EQ(after, "after");
    }
}

bool SameBits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Numbers read back to the same bits: a result read and written again is
// the same file.
TEST(ScanRecord, NumbersRoundTripToTheSameBits) {
    using L = std::numeric_limits<double>;
    const double reals[] = {0.0,         -0.0,         1.5,       0.1,          1.0 / 3.0,  -2.5e-300,
                            L::denorm_min(), -L::denorm_min(), L::min(), L::max(), L::lowest(), L::epsilon(),
                            L::infinity(), -L::infinity(), L::quiet_NaN(), -L::quiet_NaN(), 22050.0 * 3600 * 24 * 365};
    const int64_t ints[] = {0, -1, 1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    const uint64_t counts[] = {0, 1, std::numeric_limits<uint64_t>::max()};
    RecordWriter w("test 1");
    for (const double v : reals) w.Line("real").Real(v);
    for (const int64_t v : ints) w.Line("int").Int(v);
    for (const uint64_t v : counts) w.Line("count").Unsigned(v);
    const FileIdentity file{std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<uint64_t>::max(), 0, "tab\there"};
    w.Line("file").Identity(file);
    const std::string text = w.Finish();
    const std::vector<RecordLine> lines = Split(text);
    ASSERT_EQ(lines.size(), std::size(reals) + std::size(ints) + std::size(counts) + 1);
    size_t at = 0;
    std::string error;
    for (const double v : reals) {
        double back = 0;
        ASSERT_TRUE(lines[at++].Real(0, back, &error)) << error;
        EXPECT_TRUE(SameBits(back, v)) << v << " came back as " << back;
    }
    for (const int64_t v : ints) {
        int64_t back = 0;
        ASSERT_TRUE(lines[at++].Int(0, back, &error)) << error;
        EXPECT_EQ(back, v);
    }
    for (const uint64_t v : counts) {
        uint64_t back = 0;
        ASSERT_TRUE(lines[at++].Unsigned(0, back, &error)) << error;
        EXPECT_EQ(back, v);
    }
    FileIdentity back;
    ASSERT_TRUE(lines[at].Identity(0, back, &error)) << error;
    EXPECT_EQ(back, file);
    EXPECT_NE(text.find("\nreal\tnan\n"), std::string::npos);  // as every system spells it
    EXPECT_NE(text.find("\nreal\t-inf\n"), std::string::npos);
}

// A field that is not what its key needs is refused, and the reason names
// the line, the key and the field.
TEST(ScanRecord, FieldsThatAreNotWhatTheyMustBeAreRefusedWithAReason) {
    enum Kind { kText, kInt, kIntSmall, kUnsigned, kReal, kIdentity, kSecond };
    struct Case {
        Kind kind;
        std::string field;
        const char* says;
    } const cases[] = {
        {kInt, "", "not a whole number: \"\""},
        {kInt, "1.5", "not a whole number: \"1.5\""},
        {kInt, " 1", "not a whole number"},
        {kInt, "+1", "not a whole number"},
        {kInt, "1 ", "not a whole number"},
        {kInt, "0x10", "not a whole number"},
        {kInt, "9223372036854775808", "number out of range: \"9223372036854775808\""},
        {kInt, "12\0"s, "not a whole number: \"12?\""},  // a NUL ends no number
        {kIntSmall, "11", "number out of range: \"11\""},
        {kIntSmall, "-1", "number out of range"},
        {kUnsigned, "-1", "not a count: \"-1\""},
        {kUnsigned, "18446744073709551616", "number out of range"},
        {kReal, "", "not a number: \"\""},
        {kReal, "1,5", "not a number: \"1,5\""},
        {kReal, "0x1p3", "not a number"},
        {kReal, "1e999", "number out of range: \"1e999\""},
        {kReal, "1.5e", "not a number"},
        {kReal, std::string(100, '7') + "x", "not a number: \"7777777777777777777777777777777777777777...\""},
        {kText, "ends in \\", "a backslash at the end of a field"},
        {kText, "\\x41", "unknown escape \\x"},
        {kText, "\\\x01", "unknown escape \\?"},
        {kIdentity, "1\t2\t3\tfour\thash", "not a count: \"four\""},
        {kIdentity, "1\t2\t3\t4", "field 5 missing"},
        {kSecond, "only", "field 2 missing"},
    };
    for (const Case& c : cases) {
        const std::string record = "test 1\nother\t1\nk\t" + c.field + "\nend\n";
        const std::vector<RecordLine> lines = Split(record);
        ASSERT_EQ(lines.size(), 2u);
        const RecordLine& l = lines[1];
        std::string error, text;
        int64_t n = 0;
        uint64_t u = 0;
        double d = 0;
        FileIdentity f;
        bool ok = true;
        switch (c.kind) {
            case kText: ok = l.Text(0, text, &error); break;
            case kInt: ok = l.Int(0, n, &error); break;
            case kIntSmall: ok = l.Int(0, n, &error, 0, 10); break;
            case kUnsigned: ok = l.Unsigned(0, u, &error); break;
            case kReal: ok = l.Real(0, d, &error); break;
            case kIdentity: ok = l.Identity(0, f, &error); break;
            case kSecond: ok = l.Text(1, text, &error); break;
        }
        EXPECT_FALSE(ok) << c.field;
        EXPECT_EQ(error.rfind("line 3 (k): ", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << "got: " << error << "\nwanted: " << c.says;
        EXPECT_EQ(n, 0);  // nothing half read
        EXPECT_EQ(d, 0.0);
    }
}

// What makes a record whole: its header, every line ended, the end line,
// nothing after it.
TEST(ScanRecord, OnlyAWholeRecordSplits) {
    struct Case {
        std::string text;
        const char* says;  // null: splits
    } const cases[] = {
        {"test 1\nk\tv\nend\n", nullptr},
        {"test 1\nend\n", nullptr},
        {"", "empty"},
        {"test", "cut short in line 1"},
        {"test 2\nk\tv\nend\n", "line 1 is not \"test 1\""},
        {"test 1\r\nk\tv\nend\n", "line 1 is not \"test 1\""},
        {"test 1\nk\tv\n", "cut short after line 2: no end line"},
        {"test 1\nk\tv", "cut short in line 2"},
        {"test 1\nk\tv\nend", "cut short in line 3"},
        {"test 1\nk\tv\nend\r\n", "cut short after line 3: no end line"},
        {"test 1\nk\tv\nend\nk\tw\n", "text after the end line (line 3)"},
        {"test 1\nk\tv\nend\n\n", "text after the end line (line 3)"},
    };
    for (const Case& c : cases) {
        std::vector<RecordLine> lines;
        std::string error;
        const bool ok = SplitRecord(c.text, "test 1", lines, &error);
        EXPECT_EQ(ok, c.says == nullptr) << c.text;
        if (c.says) {
            EXPECT_EQ(error, c.says) << c.text;
        }
    }

    // A key alone has one empty field; no header, when none is asked for.
    std::vector<RecordLine> lines;
    ASSERT_TRUE(SplitRecord("alone\n\nk\t\t\nend\n", "", lines, nullptr));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].key, "alone");
    EXPECT_EQ(lines[0].fields, std::vector<std::string_view>{""});
    EXPECT_EQ(lines[1].key, "");
    EXPECT_EQ(lines[2].fields, (std::vector<std::string_view>{"", ""}));
    EXPECT_EQ(lines[2].number, 3u);
}

// The options' text is made and read here only; any options read back,
// and only the text they make is read.
TEST(ScanRecord, OptionsTextRoundTripsAndOnlyItsOwnSpellingReads) {
    const ResultOptions made[] = {
        {},
        {"Europe/Berlin", 2, false},
        {"+02:00", 1024, true},
        {"", 0, true},
        {"a zone channel=3 timestamps=off", 1, true},  // nothing in the zone confuses it
    };
    EXPECT_EQ(OptionsText(made[0]), "timezone=UTC channel=0 timestamps=on");
    EXPECT_EQ(OptionsText(made[1]), "timezone=Europe/Berlin channel=2 timestamps=off");
    for (const ResultOptions& o : made) {
        ResultOptions back{"x", 9, false};
        std::string error;
        ASSERT_TRUE(ParseOptions(OptionsText(o), back, &error)) << OptionsText(o) << ": " << error;
        EXPECT_EQ(back, o) << OptionsText(o);
    }
    const char* refused[] = {
        "",
        "unknown",
        "timezone=UTC channel=00 timestamps=on",
        "timezone=UTC channel=+1 timestamps=on",
        "timezone=UTC channel=0 timestamps=yes",
        "timezone=UTC channel=0 timestamps=",
        "timezone=UTC channel= timestamps=on",
        "timezone=UTC timestamps=on",
        "timezone=UTC channel=0",
        "channel=0 timestamps=on timezone=UTC",
        "timezone=UTC channel=0 timestamps=on band=4000",
        "timezone=UTC  channel=0 timestamps=on ",
        "timezone=UTC channel=99999999999 timestamps=on",
    };
    for (const char* text : refused) {
        ResultOptions back{"kept", 7, false};
        std::string error;
        EXPECT_FALSE(ParseOptions(text, back, &error)) << text;
        EXPECT_NE(error.find("options not in this version's form"), std::string::npos) << error;
        EXPECT_EQ(back, (ResultOptions{"kept", 7, false})) << text;
    }
}

}  // namespace
}  // namespace qv::scan
