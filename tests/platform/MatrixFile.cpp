/*
 * Checks the bytes WriteVariable puts out for a named matrix: first the raw header, name and
 * values, then the same bytes read back through the test parser, and last the result returned when
 * the device refuses the data. The tests open and close the stream themselves and read the file
 * only after fclose has flushed it.
 */
#include "platform/MatrixFile.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/support/ClipTempDir.h"
#include "tests/support/MatrixFileReader.h"

namespace qv {
namespace {

using test::ClipTempDir;

TEST(MatrixFile, TypeWordFollowsByteOrder) {
    EXPECT_EQ(matrixfile::TypeWord(), std::endian::native == std::endian::big ? 1000 : 0);
}

TEST(MatrixFile, VariableLayoutIsExact) {
    ClipTempDir dir;
    std::string path = dir.File("v.vqx");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // 2 rows x 3 columns, given column by column.
    const double values[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(matrixfile::WriteVariable(f, "ab", 2, 3, values));
    ASSERT_TRUE(matrixfile::WriteVariable(f, "fs", 1, 1, &values[5]));
    ASSERT_EQ(std::fclose(f), 0);

    std::vector<char> bytes = test::ReadFileBytes(path);
    // Each variable is a 20-byte header, the name with its terminating null, then 8 bytes per
    // value: 71 bytes for ab and 31 for fs, with nothing between them.
    ASSERT_EQ(bytes.size(), (20 + 3 + 48) + (20 + 3 + 8));
    int32_t header[5];
    std::memcpy(header, bytes.data(), sizeof header);
    EXPECT_EQ(header[0], matrixfile::TypeWord());
    EXPECT_EQ(header[1], 2);
    EXPECT_EQ(header[2], 3);
    EXPECT_EQ(header[3], 0);
    // The name length counts the terminating null, so ab gives 3.
    EXPECT_EQ(header[4], 3);
    EXPECT_EQ(std::memcmp(bytes.data() + 20, "ab\0", 3), 0);
    double first[6];
    std::memcpy(first, bytes.data() + 23, sizeof first);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(first[i], values[i]);

    std::vector<test::MatVar> vars;
    ASSERT_TRUE(test::ParseMatrixFile(bytes, vars));
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[1].name, "fs");
    EXPECT_EQ(vars[1].values, std::vector<double>{6});
}

TEST(MatrixFile, EmptyVariableWritesHeaderOnly) {
    ClipTempDir dir;
    std::string path = dir.File("e.vqx");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(matrixfile::WriteVariable(f, "z", 4, 0, nullptr));
    ASSERT_EQ(std::fclose(f), 0);
    // A matrix without columns has no values, so a null pointer is accepted and 20 header bytes
    // plus the 2 of the name remain.
    EXPECT_EQ(test::ReadFileBytes(path).size(), 22u);
}

TEST(MatrixFile, WriteFailureIsReported) {
    std::FILE* f = std::fopen("/dev/full", "wb");
    if (!f) GTEST_SKIP() << "/dev/full not available";
    // Larger than any stdio buffer, so the failure shows at the write itself.
    std::vector<double> big(1 << 16, 1.0);
    EXPECT_FALSE(matrixfile::WriteVariable(f, "big", 1, static_cast<int32_t>(big.size()), big.data()));
    std::fclose(f);
}

}  // namespace
}  // namespace qv
