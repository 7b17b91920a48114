// Search-tree logs: a headerless file of 18-byte little-endian records holding the root
// positions a search thread searched and the start and end of every node of its tree; the writer
// that produces them and the interactive browser that reads them. The searches of these
// deliverables record nothing: they hold TreeLoggerWriterDummy.
#pragma once

#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "move.hpp"
#include "position.hpp"

class TreeLogger {
public:
    /** Byte 0 of every record. POSITION_INCOMPLETE is only ever record 0, of a file whose
     *  forward indices are not yet filled in. */
    enum EntryType : uint8_t {
        POSITION_INCOMPLETE = 0,
        POSITION_PART0 = 1,
        POSITION_PART1 = 2,
        POSITION_PART2 = 3,
        NODE_START = 4,
        NODE_END = 5,
    };

    static constexpr int RECORD_SIZE = 18;
    /** A forward index not yet known (or, once the file is complete, one that does not exist). */
    static constexpr uint32_t NO_INDEX = 0xFFFFFFFF;
    /** The largest index a record can name; NO_INDEX itself is reserved. */
    static constexpr uint64_t LAST_INDEX = 0xFFFFFFFE;

    /** One record unpacked; only the members of its type carry meaning. */
    struct Entry {
        EntryType type = POSITION_INCOMPLETE;

        uint32_t nextIndex = NO_INDEX; // POSITION_INCOMPLETE, POSITION_PART0
        uint64_t word0 = 0;
        uint64_t words[2] = {0, 0}; // POSITION_PART1: words 1, 2; POSITION_PART2: words 3, 4

        uint32_t endIndex = NO_INDEX; // NODE_START
        uint32_t parentIndex = 0;
        uint16_t move = 0; // from + 64 * to + 4096 * promotion
        int16_t alpha = 0;
        int16_t beta = 0;
        uint8_t ply = 0;
        uint16_t depth = 0;

        uint32_t startIndex = 0; // NODE_END
        int16_t score = 0;
        uint8_t scoreType = 0; // as TType: 1 exact, 2 lower bound, 3 upper bound
        int16_t evalScore = 0;
        uint64_t hashKey = 0;

        /** A node start; values outside the fields' ranges are clamped (a negative depth is
         *  stored as 0). */
        static Entry nodeStart(uint32_t parentIndex, const Move& m, int alpha, int beta, int ply,
                               int depth);
        static Entry nodeEnd(uint32_t startIndex, int score, int scoreType, int evalScore,
                             uint64_t hashKey);

        /** Writes byte 0 and the bytes of this type's fields; the other bytes keep their
         *  contents. */
        void pack(uint8_t buf[RECORD_SIZE]) const;
        /** Reads the fields of the type found in byte 0 (any byte value is taken as is). */
        void unpack(const uint8_t buf[RECORD_SIZE]);
    };
};

/** Writes the log of one search thread. Records are buffered and reach the file in blocks of
 *  1024; the writer never seeks back. Once a record would get an index past
 *  TreeLogger::LAST_INDEX the writer stops: that record and all later ones are dropped. */
class TreeLoggerWriter {
public:
    static constexpr uint32_t BUFFER_RECORDS = 1024;

    /** lastIndex: the largest index a record may get (lower only to try the limit). */
    explicit TreeLoggerWriter(uint64_t lastIndex = TreeLogger::LAST_INDEX);
    ~TreeLoggerWriter() { close(); }
    TreeLoggerWriter(const TreeLoggerWriter&) = delete;
    TreeLoggerWriter& operator=(const TreeLoggerWriter&) = delete;

    /** Opens, truncating, fileName + "." + threadNo. */
    void open(const std::string& fileName, int threadNo);
    bool isOpened() const { return opened; }
    /** Appends the position's three records; returns the index of the first, or NO_INDEX when
     *  they no longer fit and the writer has stopped. */
    uint64_t writePosition(const Position& pos);
    /** Appends one record and advances nextIndex; returns the record's index, or NO_INDEX when
     *  the writer has stopped. */
    uint64_t appendEntry(const TreeLogger::Entry& e);
    /** Writes the buffered records and closes the file; false when a write or the close
     *  failed. */
    bool close();

    /** The index the next record written will get. */
    uint64_t nextIndex = 0;

private:
    void flushBuffer();

    TreeLogger::Entry entry;
    uint8_t entryBuffer[TreeLogger::RECORD_SIZE] = {};
    bool opened = false;
    std::ofstream os;
    int threadNo = 0;
    uint8_t buffer[BUFFER_RECORDS * TreeLogger::RECORD_SIZE] = {};
    uint32_t bufferCount = 0;
    uint64_t lastIndex;
    bool stopped = false;
};

/** The writer the searches hold: the same operations, recording nothing; every index is 0. */
class TreeLoggerWriterDummy {
public:
    void open(const std::string& /*fileName*/, int /*threadNo*/) {}
    bool isOpened() const { return false; }
    uint64_t writePosition(const Position& /*pos*/) { return 0; }
    uint64_t appendEntry(const TreeLogger::Entry& /*e*/) { return 0; }
    bool close() { return true; }
};

/** The "tree" browser. Opening checks, reading only, that the file is a well-formed log and
 *  refuses any other file; on the first opening of a log it fills in the forward indices (the
 *  only change ever made to a file). Indices are record indices; -1 stands for the top level,
 *  the list of positions. */
class TreeLoggerReader {
public:
    /** Browses the log on standard input and output. Every failure, a refused file included,
     *  ends the browser with "Error: " and its text; the function always returns normally. */
    static void main(const std::string& fileName);
    /** The same on the given streams. */
    static void main(const std::string& fileName, std::istream& in, std::ostream& out);

    /** Opens and checks the file and completes it when needed; throws std::exception for a
     *  file that cannot be read or is not a well-formed log. */
    TreeLoggerReader(const std::string& fileName, std::ostream& out);

    void mainLoop(std::istream& in);

    void readEntry(uint64_t index, TreeLogger::Entry& e);
    void readPosition(uint64_t index, Position& pos);
    /** False, end untouched, for a node whose end was never written. */
    bool getNodeEntries(uint64_t index, TreeLogger::Entry& start, TreeLogger::Entry& end);
    void getChildren(int64_t index, std::vector<uint64_t>& children);
    void getNodeSequence(uint64_t index, std::vector<uint64_t>& seq);
    /** Returns the index of the position record the path starts at. */
    int64_t getMoveSequence(uint64_t index, std::vector<Move>& moves);
    Position getPosition(uint64_t index);
    int getChildNo(uint64_t index);
    void findHashKey(uint64_t key, std::vector<uint64_t>& result, uint64_t limit);
    void printNodeInfo(uint64_t index, int childNo, const std::string& filterMove);

    uint64_t numEntries = 0;

private:
    using Patch = std::pair<uint64_t, uint64_t>; // (target index, value)

    /** (Re)opens the stream, for reading and writing or reading only; a file that cannot be
     *  opened throws with its name and the reason. */
    void openFile(bool forWriting);
    /** Every record read once, in order, nothing written; every logged move is checked as the
     *  browser would play it, so that browsing never meets a record it cannot show. */
    void validate(bool complete);
    void computeForwardPointers();
    void applyForwardPointers(std::vector<Patch>& patches);
    void writeRecords(uint64_t index, const uint8_t* data, uint64_t count);

    void printBestChildren(const std::string& filterMove);
    void printMoves(uint64_t index);
    void findAndPrint(const std::string& cmd, uint64_t limit);

    TreeLogger::Entry entry;
    uint8_t entryBuffer[TreeLogger::RECORD_SIZE] = {};
    std::string fileName;
    std::vector<char> streamBuffer;
    std::fstream fs;
    uint64_t filePos = ~uint64_t(0); // offset after the last record read; all ones when unset
    std::ostream& out;
    int64_t currentIndex = -1;
};
