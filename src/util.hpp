// Small helpers shared by every subsystem: a seedable random generator, monotonic clocks,
// an integer base-2 logarithm, the string handling of the text front ends and the opening of
// data files.
#pragma once

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

/** 64-bit Mersenne Twister, owned by value by its user; one thread at a time. */
class Random {
public:
    /** Seeded from the monotonic clock. */
    Random();
    explicit Random(uint64_t seed);

    void setSeed(uint64_t seed);
    /** The next raw 64-bit output. */
    uint64_t nextU64();
    /** Uniform in 0 .. n - 1 for n >= 1; n = 0 gives the low 32 bits of a raw draw. */
    int nextInt(int n);

private:
    // The standard generator seeds exactly as the classic MT19937-64 reference does, and its
    // first draw after seeding regenerates the state, so its sequence is the reference one.
    std::mt19937_64 gen;
};

/** Milliseconds and seconds of the monotonic clock; only differences are meaningful. */
int64_t currentTimeMillis();
double currentTimeSeconds();

/** floor(log2(x)) for x >= 1, and 0 for x = 0. */
int floorLog2(uint32_t x);

/** Appends the whitespace-separated words of text to out (out is not cleared). */
void splitString(const std::string& text, std::vector<std::string>& out);

/** text without leading and trailing white space. */
std::string trim(const std::string& text);

/** ASCII A-Z lowered; other bytes unchanged. */
std::string toLowerCase(std::string s);

/** A read-only descriptor of path when it names a regular file (a link to one counts), else
 *  -1. Nothing else is opened, and the open cannot block: a FIFO or a device put in place of
 *  the file meanwhile is refused after opening. */
int openRegularFile(const std::string& path);

/** Reads a decimal number from the start of text as a formatted stream extraction does
 *  (leading white space skipped, optional sign, trailing characters ignored). Returns false
 *  when there is no number or it does not fit T; out then holds what the extraction stored.
 *  Used with T = int and T = long long. */
template <typename T> bool stringToNumber(const std::string& text, T& out) {
    std::istringstream is(text);
    is >> out;
    return !is.fail();
}

/** Reads a decimal integer as stringToNumber does, but refuses one that the text goes on as a
 *  fraction or an exponent ("2.5", "2,5", "1e3"): such text means a number other than its
 *  leading digits. Whatever else follows is ignored, so a unit ("32MB") still reads as the
 *  number. Returns false when no such integer is read or it does not fit T; out is then
 *  unchanged. */
template <typename T> bool stringToInteger(const std::string& text, T& out) {
    std::istringstream is(text);
    T v;
    if (!(is >> v)) return false;
    int c = is.peek();
    if (c == '.') return false;
    if (c == ',' || c == 'e' || c == 'E') {
        is.get();
        c = is.peek();
        if (c == '+' || c == '-') {
            is.get();
            c = is.peek();
        }
        if (c >= '0' && c <= '9') return false;
    }
    out = v;
    return true;
}
