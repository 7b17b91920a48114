/*
 * Draws random numbers, reads the monotonic clock, and handles text and files, keeping no state
 * between calls except inside a Random object. Both constructors go through setSeed; default-built
 * generators created within the same millisecond therefore draw the same sequence. A descriptor
 * from openRegularFile belongs to the caller, who must close it.
 */
#include "util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <ctime>

Random::Random() {
    setSeed(uint64_t(currentTimeMillis()));
}

Random::Random(uint64_t seed) {
    setSeed(seed);
}

void Random::setSeed(uint64_t seed) {
    gen.seed(seed);
}

uint64_t Random::nextU64() {
    return gen();
}

int Random::nextInt(int n) {
    assert(n >= 0);
    if (n <= 0) return int(uint32_t(gen()));
    // Rejection sampling: drawing below a multiple of n makes every result equally likely.
    const uint64_t range = uint64_t(n);
    // With n = 6 the division leaves remainder 3, so the top 4 of the 2^64 raw values are redrawn
    // and each result owns scaling consecutive values.
    const uint64_t scaling = UINT64_MAX / range;
    const uint64_t past = range * scaling;
    uint64_t v;
    do {
        v = gen();
    } while (v >= past);
    return int(v / scaling);
}

int64_t currentTimeMillis() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) * 0.000001);
}

double currentTimeSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_nsec) * 0.000000001 + double(ts.tv_sec);
}

int floorLog2(uint32_t x) {
    static const int table[32] = {0, 9,  1,  10, 13, 21, 2,  29, 11, 14, 16, 18, 22, 25, 3, 30,
                                  8, 12, 20, 28, 15, 17, 24, 7,  19, 27, 23, 6,  26, 5,  4, 31};
    // Smear the highest bit downwards so that x = 2^(k+1) - 1; a de Bruijn multiply then maps
    // each such value to a distinct table slot.
    x |= x >> 1;
    x |= x >> 2;
    x |= x >> 4;
    x |= x >> 8;
    x |= x >> 16;
    // For x = 5 the smear gives 7, the product's top five bits are 6, and table[6] is 2.
    return table[uint32_t(x * 0x07C4ACDDu) >> 27];
}

void splitString(const std::string& text, std::vector<std::string>& out) {
    std::istringstream is(text);
    std::string word;
    while (is >> word) out.push_back(word);
}

std::string trim(const std::string& text) {
    // Without the cast, a byte above 127 could reach isspace as a negative value, which is
    // undefined.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t b = 0, e = text.size();
    while (b < e && isSpace(text[b])) b++;
    while (e > b && isSpace(text[e - 1])) e--;
    return text.substr(b, e - b);
}

std::string toLowerCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

int openRegularFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The path may name another object since the stat above, so the check is repeated on what was
    // actually opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}
