#include "util.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

TEST(UtilTest, SeededSequenceIsTheStandardMt19937_64) {
    // Reference outputs of MT19937-64 with the classic single-word seeding.
    Random r(5489);
    EXPECT_EQ(r.nextU64(), 14514284786278117030ULL);
    EXPECT_EQ(r.nextU64(), 4620546740167642908ULL);
    for (int i = 3; i < 10000; i++) r.nextU64();
    EXPECT_EQ(r.nextU64(), 9981545732273789042ULL); // the 10000th output

    Random a, b;
    a.setSeed(42);
    b.setSeed(42);
    const uint64_t expected42[3] = {13930160852258120406ULL, 11788048577503494824ULL,
                                    13874630024467741450ULL};
    for (uint64_t e : expected42) {
        EXPECT_EQ(a.nextU64(), e);
        EXPECT_EQ(b.nextU64(), e);
    }

    // Reseeding restarts the sequence even in the middle of a state block.
    a.setSeed(5489);
    EXPECT_EQ(a.nextU64(), 14514284786278117030ULL);
}

TEST(UtilTest, NextIntRangeAndUniformity) {
    Random r(1);
    for (int i = 0; i < 1000; i++) EXPECT_EQ(r.nextInt(1), 0);

    const int draws = 30000;
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < draws; i++) {
        int v = r.nextInt(3);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 3);
        counts[v]++;
    }
    for (int c : counts) // expected 10000 each, standard deviation about 82
        EXPECT_NEAR(c, draws / 3, 500);

    // A range that does not divide 2^64 must stay in bounds at its top end too.
    for (int i = 0; i < 1000; i++) {
        int v = r.nextInt(INT_MAX);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, INT_MAX);
    }
}

TEST(UtilTest, NextIntWithZeroIsLow32BitsOfARawDraw) {
    Random a(7), b(7);
    for (int i = 0; i < 10; i++) EXPECT_EQ(a.nextInt(0), int(uint32_t(b.nextU64())));
}

TEST(UtilTest, NextIntScalesOneRawDrawPerTry) {
    // Results come from the high end of one raw draw (scaling, not a modulo), so a seeded
    // generator gives the same choices everywhere. For n = 1024 only the top 1024 of the 2^64
    // raw values are rejected, which these draws never hit.
    Random a(99), b(99);
    const uint64_t scaling = UINT64_MAX / 1024;
    for (int i = 0; i < 100; i++) EXPECT_EQ(a.nextInt(1024), int(b.nextU64() / scaling));
}

TEST(UtilTest, ClockIsMonotonicAndConsistent) {
    int64_t m0 = currentTimeMillis();
    double s0 = currentTimeSeconds();
    int64_t m1 = currentTimeMillis();
    double s1 = currentTimeSeconds();
    EXPECT_LE(m0, m1);
    EXPECT_LE(s0, s1);
    // Both read the same clock, so they agree to within a fraction of a second.
    EXPECT_NEAR(double(m1) / 1000.0, s1, 0.5);
}

TEST(UtilTest, FloorLog2) {
    struct {
        uint32_t x;
        int expected;
    } cases[] = {{0, 0},           {1, 0},   {2, 1},
                 {3, 1},           {4, 2},   {7, 2},
                 {255, 7},         {256, 8}, {0x80000000u, 31},
                 {0xFFFFFFFFu, 31}};
    for (const auto& c : cases) EXPECT_EQ(floorLog2(c.x), c.expected) << c.x;
    for (int k = 0; k < 32; k++) {
        uint32_t p = uint32_t(1) << k;
        EXPECT_EQ(floorLog2(p), k);
        EXPECT_EQ(floorLog2(p | (p - 1)), k);
        if (k > 1) {
            EXPECT_EQ(floorLog2(p - 1), k - 1);
        }
    }
}

TEST(UtilTest, SplitString) {
    std::vector<std::string> out = {"kept"};
    splitString(" \t go  depth\t\t7 \n", out);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "go", "depth", "7"}));
    splitString("", out);
    splitString(" \t ", out);
    EXPECT_EQ(out.size(), 4u);
}

TEST(UtilTest, Trim) {
    struct {
        const char* in;
        const char* expected;
    } cases[] = {{"", ""},     {" \t\r\n ", ""}, {"abc", "abc"}, {"  a b\tc \r\n", "a b\tc"},
                 {"\tx", "x"}, {"x\n", "x"}};
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.expected) << '"' << c.in << '"';
}

TEST(UtilTest, ToLowerCaseTouchesOnlyAsciiLetters) {
    EXPECT_EQ(toLowerCase("Hash SIZE_9-Z@[`"), "hash size_9-z@[`");
    EXPECT_EQ(toLowerCase("\xC3\x84x"), "\xC3\x84x"); // bytes above ASCII pass unchanged
}

TEST(UtilTest, StringToNumber) {
    int i = -1;
    EXPECT_TRUE(stringToNumber("42", i));
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(stringToNumber(" -7a", i));
    EXPECT_EQ(i, -7);
    EXPECT_TRUE(stringToNumber("+13", i));
    EXPECT_EQ(i, 13);
    EXPECT_FALSE(stringToNumber("abc", i));
    EXPECT_EQ(i, 0);
    EXPECT_FALSE(stringToNumber("", i));
    EXPECT_FALSE(stringToNumber("-", i));
    EXPECT_FALSE(stringToNumber("99999999999", i));
    EXPECT_TRUE(stringToNumber("2147483647", i));
    EXPECT_EQ(i, INT_MAX);
    EXPECT_FALSE(stringToNumber("2147483648", i));

    long long ll = 0;
    EXPECT_TRUE(stringToNumber("99999999999", ll));
    EXPECT_EQ(ll, 99999999999LL);
    EXPECT_TRUE(stringToNumber("-9223372036854775808", ll));
    EXPECT_EQ(ll, LLONG_MIN);
    EXPECT_FALSE(stringToNumber("9223372036854775808", ll));
    EXPECT_FALSE(stringToNumber("x1", ll));
}

TEST(UtilTest, StringToInteger) {
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"42", true, 42},
        {" -7\t", true, -7},
        {"+13", true, 13},
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"32MB", true, 32},
        {"1 2", true, 1},
        {"7e", true, 7},
        {"2.5", false, 0},
        {"2.", false, 0},
        {"2,5", false, 0},
        {"1E-2", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"-", false, 0},
        {"2147483648", false, 0},
        {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        int i = 99;
        EXPECT_EQ(c.ok, stringToInteger(c.text, i)) << c.text;
        EXPECT_EQ(c.ok ? c.value : 99, i) << c.text; // unchanged when refused
    }
}
