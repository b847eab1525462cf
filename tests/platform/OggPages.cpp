/*
 * Builds small Ogg files in memory, harms them in known ways and checks what CheckStream reports
 * about them. Page encodes one page with a valid checksum, Stream numbers a run of them, and Join
 * turns the run into the file that Bytes serves to the code under test. Granules grow by 1000 a
 * page and sequence numbers by one, so the expected figures can be read off the page indexes. The
 * later tests cover codec detection, files that hold no stream, and a limit on the work spent on
 * false page starts.
 */
#include "platform/OggPages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qv::ogg {
namespace {

class Bytes : public host::ByteSource {
public:
    explicit Bytes(std::string b) : b_(std::move(b)) {}
    uint64_t Size() const override { return b_.size(); }
    long long ReadAt(uint64_t pos, void* buf, size_t n) override {
        if (pos >= b_.size()) return 0;
        // The check above keeps this subtraction from wrapping. A read that crosses the end is cut
        // short: 10 bytes asked for at 5 before the end give 5, and the next read gives 0.
        const size_t k = std::min<size_t>(n, b_.size() - static_cast<size_t>(pos));
        std::memcpy(buf, b_.data() + pos, k);
        return static_cast<long long>(k);
    }

private:
    std::string b_;
};

// Bit by bit, as the format describes it.
uint32_t Crc(const std::string& page) {
    uint32_t crc = 0;
    for (unsigned char c : page) {
        crc ^= static_cast<uint32_t>(c) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

constexpr unsigned char kFirst = 0x02, kLast = 0x04;

// Callers fill this by position, so the order of the fields matters.
struct PageSpec {
    unsigned char flags = 0;
    int64_t granule = 0;
    uint32_t serial = 7;
    uint32_t seq = 0;
    std::string body;
};

std::string Page(const PageSpec& p) {
    std::string h = "OggS";
    h += '\0';
    h += static_cast<char>(p.flags);
    for (int i = 0; i < 8; ++i) h += static_cast<char>(static_cast<uint64_t>(p.granule) >> (8 * i));
    for (int i = 0; i < 4; ++i) h += static_cast<char>(p.serial >> (8 * i));
    for (int i = 0; i < 4; ++i) h += static_cast<char>(p.seq >> (8 * i));
    // The checksum field, at offset 22, stays zero while the checksum is computed; the real value
    // is written over it at the end of the function.
    h.append(4, '\0');
    std::string lacing;
    size_t left = p.body.size();
    // Every full 255 bytes of body takes one lacing value and a value below 255 ends the packet. A
    // body of 600 gives 255, 255, 90; one of 510 gives 255, 255, 0; an empty one gives a single 0,
    // which is why the body of the loop runs at least once. The count must fit one byte, so a body
    // has to stay below 65025 bytes.
    do {
        const size_t s = std::min<size_t>(left, 255);
        lacing += static_cast<char>(s);
        left -= s;
    } while (left > 0 || lacing.back() == static_cast<char>(255));
    h += static_cast<char>(lacing.size());
    std::string page = h + lacing + p.body;
    const uint32_t crc = Crc(page);
    for (int i = 0; i < 4; ++i) page[22 + static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
    return page;
}

// A stream of n pages: a first page with the codec's magic, then audio pages
// ending at granules 1000, 2000, ...; the last carries the end mark.
std::vector<std::string> Stream(int n, const std::string& magic = "\x01vorbis") {
    std::vector<std::string> pages;
    pages.push_back(Page({kFirst, 0, 7, 0, magic + std::string(20, 'h')}));
    for (int i = 1; i < n; ++i) {
        pages.push_back(Page({static_cast<unsigned char>(i == n - 1 ? kLast : 0), 1000 * i, 7, static_cast<uint32_t>(i),
                              std::string(300 + 17 * i, static_cast<char>('a' + i % 20))}));
    }
    return pages;
}

std::string Join(const std::vector<std::string>& pages) {
    std::string s;
    for (const std::string& p : pages) s += p;
    return s;
}

TEST(OggPages, GapsAndEndsAsADecoderMeetsThem) {
    struct Case {
        const char* what;
        std::string file;
        bool ended;
        int64_t lastGranule;
        std::vector<Gap> gaps;
    };
    // A gap holds the granule of the last whole page before it, then those of the first two pages
    // after it that carry one. With page 3 damaged these are 2000, 4000 and 5000. A missing second
    // one is given as -1.
    std::vector<Case> cases;
    cases.push_back({"whole", Join(Stream(8)), true, 7000, {}});
    {
        auto s = Stream(8);
        s[3][s[3].size() / 2] ^= 0x20;  // the checksum fails
        cases.push_back({"a damaged page", Join(s), true, 7000, {{2000, 4000, 5000}}});
    }
    {
        auto s = Stream(8);
        s.erase(s.begin() + 3, s.begin() + 5);
        cases.push_back({"two pages missing", Join(s), true, 7000, {{2000, 5000, 6000}}});
    }
    {
        auto s = Stream(8);
        s[2] += "garbage between pages, OggS and all";
        cases.push_back({"bytes between pages", Join(s), true, 7000, {}});
    }
    {
        auto s = Stream(10);
        // Offset 40 lies in the body: the header takes 27 bytes and these pages have two lacing
        // values. The page keeps its shape and only its checksum fails.
        s[2][40] ^= 1;
        s[5][40] ^= 1;
        s[8][40] ^= 1;
        cases.push_back({"gaps one after another", Join(s), true, 9000, {{1000, 3000, 4000}, {4000, 6000, 7000}}});
        // The last gap has no second whole page after it.
        cases.back().gaps.push_back({7000, 9000, -1});
    }
    {
        auto s = Stream(8);
        s[3][40] ^= 1;
        s[4] = Page({0, -1, 7, 4, std::string(200, 'x')});  // no packet ends on it
        cases.push_back({"no granule on the page after", Join(s), true, 7000, {{2000, 5000, 6000}}});
    }
    {
        auto s = Stream(8);
        const std::vector<std::string> again(s.begin() + 2, s.begin() + 4);
        // Pages 2 and 3 come a second time after page 4. Their older granules must not count as
        // the far side of the gap, so it runs from 4000 to 5000, and lastGranule still ends at
        // 7000.
        s.insert(s.begin() + 5, again.begin(), again.end());
        cases.push_back({"pages repeated", Join(s), true, 7000, {{4000, 5000, 6000}}});
    }
    {
        auto s = Stream(8);
        s.pop_back();
        cases.push_back({"cut after a page", Join(s), false, 6000, {}});
    }
    {
        auto s = Stream(8);
        const std::string last = s.back();
        s.back() = last.substr(0, last.size() / 2);
        cases.push_back({"cut within the last page", Join(s), false, 6000, {}});
    }
    {
        auto s = Stream(8);
        // No whole page follows the damaged one, so this shows as a missing end mark and an
        // earlier last granule, not as a gap.
        s.back()[40] ^= 1;
        cases.push_back({"the last page damaged", Join(s), false, 6000, {}});
    }
    {
        auto s = Stream(8);
        s.insert(s.begin() + 3, Page({kFirst, 0, 99, 0, "other stream"}));
        s.insert(s.begin() + 5, Page({0, 123456, 99, 1, "other stream"}));
        // This page has no first-page mark, so the stream to follow must still be serial 7,
        // although serial 42 comes first in the file.
        s.insert(s.begin(), Page({0, 5, 42, 9, "before any first page"}));
        cases.push_back({"pages of other streams", Join(s), true, 7000, {}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b(c.file);
        const StreamCheck got = CheckStream(b);
        EXPECT_TRUE(got.found);
        EXPECT_EQ(got.codec, Codec::kVorbis);
        EXPECT_EQ(got.ended, c.ended);
        EXPECT_EQ(got.lastGranule, c.lastGranule);
        ASSERT_EQ(got.gaps.size(), c.gaps.size());
        for (size_t i = 0; i < c.gaps.size(); ++i) {
            EXPECT_EQ(got.gaps[i].before, c.gaps[i].before) << i;
            EXPECT_EQ(got.gaps[i].after, c.gaps[i].after) << i;
            EXPECT_EQ(got.gaps[i].settled, c.gaps[i].settled) << i;
        }
    }
}

// A stream whose magic is not recognised still counts as found, with an unknown codec. The FLAC
// magic uses an octal escape because a hex one would take the following F as another digit.
TEST(OggPages, CodecsAndFilesWithoutAStream) {
    struct Case {
        const char* what;
        std::string file;
        bool found;
        Codec codec;
    } cases[] = {
        {"Opus", Join(Stream(3, "OpusHead")), true, Codec::kOpus},
        {"FLAC", Join(Stream(3, "\177FLAC")), true, Codec::kFlac},
        {"Speex", Join(Stream(3, "Speex   ")), true, Codec::kUnknown},
        {"empty", "", false, Codec::kUnknown},
        {"a wave file", "RIFF\x24\0\0\0WAVEfmt ", false, Codec::kUnknown},
        {"a capture and nothing more", "OggS", false, Codec::kUnknown},
        {"a header claiming more than the file", Page({kFirst, 0, 7, 0, std::string(3000, 'v')}).substr(0, 400), false,
         Codec::kUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b(c.file);
        const StreamCheck got = CheckStream(b);
        EXPECT_EQ(got.found, c.found);
        EXPECT_EQ(got.codec, c.codec);
        EXPECT_TRUE(got.gaps.empty());
    }
}

// A file made of false page starts, each claiming a page as long as the
// format allows, would cost a checksum over a page per few bytes: the walk
// gives up after a few times the file, before the stream behind them.
TEST(OggPages, FalseCapturesCostABoundedWalk) {
    std::string header = "OggS";
    header += '\0';
    header.append(21, '\0');
    // With 255 lacing values claimed, each 231-byte piece of the file announces a page of about 58
    // KB, so checking every claim in full would read some 250 times the file's size.
    header += static_cast<char>(255);
    std::string lacing(255, static_cast<char>(255));
    std::string file;
    while (file.size() < (4u << 20)) file += header + lacing.substr(0, 200) + "OggS";
    // This stream is intact, so a result of not found can only mean that the walk stopped before
    // reaching it.
    file += Join(Stream(4));
    Bytes b(file);
    const StreamCheck got = CheckStream(b);
    EXPECT_FALSE(got.found);
}

}  // namespace
}  // namespace qv::ogg
