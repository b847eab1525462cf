// The guard's checks of a request's head and of a Range value, as pure
// functions: what is refused, with which status, and what is handed on.
#include "scan/server/HttpGuard.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::scan::review_server {
namespace {

TEST(HttpGuard, RequestHeads) {
    HttpLimits limits;
    limits.maxHeaderLines = 4;
    limits.maxBody = 100;
    const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n";
    const struct {
        std::string head;
        int status;
        bool chunked;
        unsigned long long length;
    } cases[] = {
        {get + "\r\n", 0, false, 0},
        {get + "Content-Length: 100\r\n\r\n", 0, false, 100},
        {get + "Content-Length: 101\r\n\r\n", 413, false, 0},
        {get + "Content-Length: 99999999999999999999\r\n\r\n", 400, false, 0},  // past any length
        {get + "Content-Length: -1\r\n\r\n", 400, false, 0},
        {get + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", 400, false, 0},
        {get + "transfer-encoding: Chunked\r\n\r\n", 0, true, 0},
        {get + "Transfer-Encoding: gzip\r\n\r\n", 501, false, 0},
        {get + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400, false, 0},
        {get + "Host: other\r\n\r\n", 400, false, 0},
        {get + "A: 1\r\nB: 2\r\nC: 3\r\n\r\n", 0, false, 0},
        {get + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431, false, 0},
        {get + " folded\r\n\r\n", 400, false, 0},
        {get + "Bad Name: 1\r\n\r\n", 400, false, 0},
        {get + "NoColon\r\n\r\n", 400, false, 0},
        {get + "A: 1\n\r\n", 400, false, 0},      // a bare LF
        {get + "A: 1\r \r\n\r\n", 400, false, 0},  // a bare CR
        {get + std::string("A: \0\r\n\r\n", 8), 400, false, 0},
        {get, 400, false, 0},  // no empty line
        {"\r\n\r\n", 400, false, 0},
    };
    for (const auto& c : cases) {
        const RequestHead h = CheckRequestHead(c.head, limits);
        EXPECT_EQ(h.status, c.status) << c.head;
        if (c.status != 0) {
            EXPECT_TRUE(h.text.empty()) << c.head;
            continue;
        }
        EXPECT_EQ(h.chunked, c.chunked) << c.head;
        EXPECT_EQ(h.length, c.length) << c.head;
        // The framing is the guard's to give again; the rest goes on as it came.
        EXPECT_EQ(h.text.find("ength:"), std::string::npos) << c.head;
        EXPECT_EQ(h.text.find("ncoding:"), std::string::npos) << c.head;
        EXPECT_EQ(h.text.compare(0, get.size(), get), 0) << c.head;
    }
}

TEST(HttpGuard, RangesHandedOnOnlyWhenBounded) {
    const struct {
        const char* value;
        bool bounded;
    } cases[] = {
        {"bytes=0-99", true},      {"bytes=-500", true},         {"bytes=100-", true},
        {"BYTES=0-1", true},       {"bytes=0-1, 5-9", true},     {"bytes=5-9,0-1", true},
        {"bytes=0-5,5-9", false},  {"bytes=0-9,2-3", false},     {"bytes=0-1,-5", false},
        {"bytes=9-0", false},      {"bytes=-", false},           {"bytes=", false},
        {"items=0-1", false},      {"bytes=a-b", false},         {"bytes=0-1,2-3,4-5,6-7,8-9,10-11,12-13,14-15", true},
        {"bytes=0-1,2-3,4-5,6-7,8-9,10-11,12-13,14-15,16-17", false},
    };
    for (const auto& c : cases) EXPECT_EQ(RangeBounded(c.value, 8), c.bounded) << c.value;
    // A Range past the bound is dropped from the head: the whole answer.
    const RequestHead h = CheckRequestHead("GET / HTTP/1.1\r\nRange: bytes=0-5,0-5\r\n\r\n", HttpLimits{});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.text.find("Range"), std::string::npos);
    EXPECT_NE(CheckRequestHead("GET / HTTP/1.1\r\nRange: bytes=0-5\r\n\r\n", HttpLimits{}).text.find("Range: bytes=0-5"),
              std::string::npos);
}

}  // namespace
}  // namespace qv::scan::review_server
