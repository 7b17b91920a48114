/*
 * Stores a chess search tree as a flat log of fixed-size records and reads it back for checking
 * and browsing at a prompt. On the writing side, records are packed into a buffer and get their
 * index in order of arrival; a node is a start record, then its children, then an end record, so
 * nesting reads like brackets. A start cannot know where its end will be, so forward indices are
 * filled in later, by the reader. The reader's constructor opens the file, validates every record
 * and only then completes the forward indices; the browsing methods rely on that order. They share
 * one stream, its remembered offset and the current record index, and rebuild a position by
 * replaying moves from the position record above it.
 */
#include "treeLogger.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "moveGen.hpp"
#include "textio.hpp"
#include "util.hpp"

namespace {

using Entry = TreeLogger::Entry;
// No record starts at this offset, so storing it in filePos forces the next readEntry to seek.
constexpr uint64_t UNSET_POS = ~uint64_t(0);
constexpr uint64_t REC = TreeLogger::RECORD_SIZE;

// Writes the low byte first whatever the host's byte order. A negative value is sign-extended
// before the shifts, so its low bytes are its two's complement: int16_t -2 is stored as FE FF.
template <typename T> void put(uint8_t* buf, int offs, T value) {
    for (size_t i = 0; i < sizeof(T); i++) buf[offs + i] = uint8_t(uint64_t(value) >> (8 * i));
}

// The inverse of put. The final conversion narrows back to T and so restores the sign: FE FF gives
// 65534 in v, which becomes -2 as int16_t.
template <typename T> T get(const uint8_t* buf, int offs) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); i++) v |= uint64_t(buf[offs + i]) << (8 * i);
    return T(v);
}

// Saturates instead of letting a later narrowing cast wrap: 40000 limited to the int16_t range
// becomes 32767, not -25536.
int clampInt(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Both types have the same layout and open a three-record position. They differ in meaning only:
// the incomplete one marks a log whose forward indices are not filled in yet.
bool isPositionStart(int type) {
    return type == TreeLogger::POSITION_INCOMPLETE || type == TreeLogger::POSITION_PART0;
}

// Relies on the position types being numbered consecutively, from the incomplete mark to part 2.
bool isPositionRecord(int type) {
    return type >= TreeLogger::POSITION_INCOMPLETE && type <= TreeLogger::POSITION_PART2;
}

/** Promotion field of a logged move: none, or a queen, rook, bishop or knight of either colour. */
bool validPromotion(int code) {
    const int p = Piece::makeWhite(code);
    return code == EMPTY || (code < PIECE_CODES && p >= WHITE_QUEEN && p <= WHITE_KNIGHT);
}

Move unpackMove(uint16_t m) {
    Move ret;
    ret.setFromCompressed(m);
    return ret;
}

// The low 12 bits hold the two squares and the promotion field lies above them, so it is masked
// off. Both squares being 0 cannot be a real move, which leaves the value free as a mark.
bool isNullMove(uint16_t m) {
    return (m & 0xFFF) == 0;
}
bool isSkipMove(uint16_t m) {
    // Both six-bit square fields hold 1, again a move from a square to itself, so it clashes
    // neither with a real move nor with the null move.
    return (m & 0xFFF) == 1 + 64 * 1;
}

// The special values are caught before unpacking, as they do not describe a move on the board. The
// browser compares this text with what the user types, so "null" and "----" also work as list
// filters.
std::string moveText(uint16_t m) {
    if (isNullMove(m)) return "null";
    if (isSkipMove(m)) return "----";
    return TextIO::moveToUciString(unpackMove(m));
}

// Being marked as not returning lets callers end a chain of type tests with it and leave their
// variables unset on that branch. The exception ends the browsing session in main.
[[noreturn]] void corrupt(const std::string& what) {
    throw std::runtime_error("corrupt search-tree log: " + what);
}

/** The text after the first blank, empty when there is none. */
std::string argument(const std::string& cmd) {
    const size_t i = cmd.find(' ');
    return i == std::string::npos ? std::string() : cmd.substr(i + 1);
}

/** A position the browser can play moves from without harm: the other side's king cannot be
 *  taken and an en-passant square has the pawn that just passed it. */
bool playablePosition(const SerializedPosition& sp, Position& pos) {
    // The remaining tests read the board, so they come after a successful deserialize.
    if (!pos.deserialize(sp)) return false;
    if (MoveGen::canTakeKing(pos)) return false;
    const int ep = pos.enPassantSquare;
    if (ep >= 0) {
        // The pawn that just passed belongs to the side not to move. With White to move and
        // en-passant square 44, square 44 must be empty and square 36 must hold a black pawn; with
        // Black to move the pawn is 8 higher instead.
        const int behind = pos.whiteToMove ? ep - 8 : ep + 8;
        if (pos.getPiece(ep) != EMPTY ||
            pos.getPiece(behind) != (pos.whiteToMove ? BLACK_PAWN : WHITE_PAWN))
            return false;
    }
    return true;
}

/** The logged moves the browser can play in the positions along one line of a log: "----"
 *  always (it is not played), a null move when the side to move is not in check, any other move
 *  when it is legal. The moves of a position are generated when first asked for and kept while
 *  the line stays below it, so that siblings cost one generation; only very deep lines, beyond
 *  what is kept, have them generated again. */
class PlayableMoves {
public:
    PlayableMoves() { reset(); }

    /** A new line from a root position. */
    void reset() {
        // One level always remains for the root position, so levels.back() is valid in every
        // method as long as pops match pushes.
        levels.assign(1, Level());
        moves.clear();
    }
    /** A move was played: the next questions are about the position after it. */
    void push() { levels.push_back(Level()); }
    /** That move was taken back. */
    void pop() {
        // Only a known level owns a tail of moves. An unknown one may still have begin at 0, and
        // cutting there would throw away the moves of all the levels above it in the line.
        if (levels.back().known) moves.resize(levels.back().begin);
        levels.pop_back();
    }

    // The caller must pass the position that matches the pushes and pops so far, since an answer
    // kept for the top level is reused without looking at pos again.
    bool contains(Position& pos, uint16_t m) {
        if (isSkipMove(m)) return true;
        Level& l = levels.back();
        if (!l.known) {
            // The new moves go at the end of the shared vector. Deeper levels are popped before
            // this one is asked again, so each known level's range stays contiguous and in order.
            l.begin = uint32_t(moves.size());
            MoveGen::generateLegal(pos, legal);
            for (int i = 0; i < legal.size; i++)
                moves.push_back(uint16_t(legal[i].getCompressedMove()));
            l.size = uint16_t(legal.size);
            l.inCheck = MoveGen::inCheck(pos);
            l.known = true;
        }
        const auto first = moves.begin() + l.begin, last = first + l.size;
        // An ordinary move is compared in all 16 bits, so the promotion piece must match too. A
        // null move is never in the generated list and is judged by the check flag alone.
        const bool ret = isNullMove(m) ? !l.inCheck : std::find(first, last, m) != last;
        // The answer is taken before this cut, because resize invalidates the iterators. With
        // 65520 moves kept and 30 generated, the total of 65550 exceeds 65536, so the 30 are
        // dropped again and the next question at this level generates them anew. Levels nearer the
        // root keep theirs.
        if (moves.size() > MAX_KEPT_MOVES) {
            moves.resize(l.begin);
            l.known = false;
        }
        return ret;
    }

private:
    static constexpr size_t MAX_KEPT_MOVES = 1 << 16;

    // The other fields mean something only while known is set; contains fills them all together.
    struct Level {
        uint32_t begin = 0; // of its moves in moves
        uint16_t size = 0;
        bool inCheck = false;
        bool known = false;
    };
    std::vector<Level> levels;   // the root position, then one per move played
    std::vector<uint16_t> moves; // compressed, of the known levels in order
    // Scratch space for the generator, overwritten by each generation; the lasting copy is in
    // moves.
    MoveList legal;
};

/** Plays a move that PlayableMoves allows: a null move is a pass, as the search plays it. */
void playLoggedMove(Position& pos, uint16_t m, UndoRecord& ui) {
    if (isSkipMove(m)) return;
    // Only the en-passant square and the half-move clock go into the undo record, because the side
    // to move and the move number can be worked back without it.
    if (isNullMove(m)) {
        ui.enPassantSquare = pos.enPassantSquare;
        ui.halfMoveClock = pos.halfMoveClock;
        // The move number goes up after Black's turn, as in ordinary play, so this must look at
        // the side to move before it is switched.
        if (!pos.whiteToMove) pos.fullMoveNumber++;
        pos.setWhiteToMove(!pos.whiteToMove);
        // The right to capture en passant lasts for one turn and lapses with a pass too.
        pos.setEnPassantSquare(-1);
        pos.halfMoveClock = 0;
        return;
    }
    pos.makeMove(unpackMove(m), ui);
}

// Needs the same move and the undo record that playLoggedMove filled, and the position exactly as
// that call left it; moves are taken back in reverse order.
void undoLoggedMove(Position& pos, uint16_t m, const UndoRecord& ui) {
    if (isSkipMove(m)) return;
    if (isNullMove(m)) {
        // The side is switched back first, so the next test sees the side that passed. If that was
        // Black, the move number was raised and is lowered here.
        pos.setWhiteToMove(!pos.whiteToMove);
        if (!pos.whiteToMove) pos.fullMoveNumber--;
        pos.setEnPassantSquare(ui.enPassantSquare);
        pos.halfMoveClock = ui.halfMoveClock;
        return;
    }
    pos.undoMove(unpackMove(m), ui);
}

/** The text of an errno value. */
std::string systemError(int err) {
    // With errno at 0 there is no cause to report, and strerror would give a text that reads like
    // success.
    return err != 0 ? std::strerror(err) : "unknown error";
}

} // namespace

// ------------------------------------------------------------------------------------------
// Records

Entry Entry::nodeStart(uint32_t parentIndex, const Move& m, int alpha, int beta, int ply,
                       int depth) {
    Entry e;
    e.type = NODE_START;
    // Where the node ends is not known yet. The mark stays in the file until the reader fills it
    // in, and for good if the node never gets an end record.
    e.endIndex = NO_INDEX;
    e.parentIndex = parentIndex;
    e.move = uint16_t(m.getCompressedMove());
    // Window bounds outside 16 bits are stored as the nearest limit, so a beta of 40000 is logged
    // as 32767 and still compares as very large.
    e.alpha = int16_t(clampInt(alpha, INT16_MIN, INT16_MAX));
    e.beta = int16_t(clampInt(beta, INT16_MIN, INT16_MAX));
    e.ply = uint8_t(clampInt(ply, 0, UINT8_MAX));
    e.depth = uint16_t(clampInt(depth, 0, UINT16_MAX));
    return e;
}

// The start index must be the one appendEntry returned for this node's start record, as the reader
// matches the pair by it. Scores are saturated as in nodeStart.
Entry Entry::nodeEnd(uint32_t startIndex, int score, int scoreType, int evalScore,
                     uint64_t hashKey) {
    Entry e;
    e.type = NODE_END;
    e.startIndex = startIndex;
    e.score = int16_t(clampInt(score, INT16_MIN, INT16_MAX));
    e.scoreType = uint8_t(clampInt(scoreType, 0, UINT8_MAX));
    e.evalScore = int16_t(clampInt(evalScore, INT16_MIN, INT16_MAX));
    e.hashKey = hashKey;
    return e;
}

// Byte 0 is the type and the rest depends on it, with no padding between fields. The longest
// layouts, node start and node end, both reach byte 17; bytes past the last field of a shorter
// type keep whatever the buffer held. Any change here must be made in unpack too.
void Entry::pack(uint8_t buf[RECORD_SIZE]) const {
    buf[0] = type;
    switch (type) {
    case POSITION_INCOMPLETE:
    case POSITION_PART0:
        put(buf, 1, nextIndex);
        put(buf, 5, word0);
        break;
    case POSITION_PART1:
    case POSITION_PART2:
        put(buf, 1, words[0]);
        put(buf, 9, words[1]);
        break;
    case NODE_START:
        put(buf, 1, endIndex);
        put(buf, 5, parentIndex);
        put(buf, 9, move);
        put(buf, 11, alpha);
        put(buf, 13, beta);
        put(buf, 15, ply);
        put(buf, 16, depth);
        break;
    case NODE_END:
        put(buf, 1, startIndex);
        put(buf, 5, score);
        put(buf, 7, scoreType);
        put(buf, 8, evalScore);
        put(buf, 10, hashKey);
        break;
    }
}

// Fills only the fields belonging to the type it finds, and none for an unknown type byte, so
// callers must test the type before they use a field.
void Entry::unpack(const uint8_t buf[RECORD_SIZE]) {
    type = EntryType(buf[0]);
    switch (type) {
    case POSITION_INCOMPLETE:
    case POSITION_PART0:
        nextIndex = get<uint32_t>(buf, 1);
        word0 = get<uint64_t>(buf, 5);
        break;
    case POSITION_PART1:
    case POSITION_PART2:
        words[0] = get<uint64_t>(buf, 1);
        words[1] = get<uint64_t>(buf, 9);
        break;
    case NODE_START:
        endIndex = get<uint32_t>(buf, 1);
        parentIndex = get<uint32_t>(buf, 5);
        move = get<uint16_t>(buf, 9);
        alpha = get<int16_t>(buf, 11);
        beta = get<int16_t>(buf, 13);
        ply = get<uint8_t>(buf, 15);
        depth = get<uint16_t>(buf, 16);
        break;
    case NODE_END:
        startIndex = get<uint32_t>(buf, 1);
        score = get<int16_t>(buf, 5);
        scoreType = get<uint8_t>(buf, 7);
        evalScore = get<int16_t>(buf, 8);
        hashKey = get<uint64_t>(buf, 10);
        break;
    }
}

// ------------------------------------------------------------------------------------------
// Writer

TreeLoggerWriter::TreeLoggerWriter(uint64_t lastIndex_)
    : lastIndex(std::min(lastIndex_, TreeLogger::LAST_INDEX)) {}

// Each thread gets its own file, with the number appended to the name: "log" and 3 give "log.3".
// An existing file of that name is emptied, and a log still open in this writer is finished first.
void TreeLoggerWriter::open(const std::string& fileName, int threadNo_) {
    close();
    os.clear();
    os.open(fileName + "." + std::to_string(threadNo_),
            std::ios::binary | std::ios::out | std::ios::trunc);
    // A failed open is not thrown. Records are still numbered then, but flushBuffer discards them.
    opened = os.is_open();
    threadNo = threadNo_;
    nextIndex = 0;
    bufferCount = 0;
    stopped = false;
}

uint64_t TreeLoggerWriter::writePosition(const Position& pos) {
    // All three records must fit or none is written, so the limit is tested for the last of them.
    // With lastIndex 100, a position may start at 98 and fill 98 to 100, but not at 99. Once set,
    // stopped also refuses later nodes, so nothing is logged under a position that was left out.
    if (stopped || nextIndex + 2 > lastIndex) {
        stopped = true;
        return TreeLogger::NO_INDEX;
    }
    SerializedPosition s;
    pos.serialize(s);
    const uint64_t index = nextIndex;
    TreeLogger::Entry e;
    // Only the first record of a file carries the incomplete mark; from it the reader tells that
    // the forward indices still have to be computed.
    e.type = index == 0 ? TreeLogger::POSITION_INCOMPLETE : TreeLogger::POSITION_PART0;
    e.nextIndex = TreeLogger::NO_INDEX;
    e.word0 = s.v[0];
    appendEntry(e);
    e.type = TreeLogger::POSITION_PART1;
    e.words[0] = s.v[1];
    e.words[1] = s.v[2];
    appendEntry(e);
    e.type = TreeLogger::POSITION_PART2;
    e.words[0] = s.v[3];
    e.words[1] = s.v[4];
    appendEntry(e);
    // The index of the first of the three records, which is the one the reader requires as parent
    // index in the nodes directly below the position.
    return index;
}

// Returns the record's index in the file, even while the record is still in the buffer, so a
// caller can use it at once as a parent or start index. After the limit is reached it returns
// NO_INDEX and the log simply ends there; nodes left without an end record are accepted by the
// reader.
uint64_t TreeLoggerWriter::appendEntry(const TreeLogger::Entry& e) {
    if (stopped || nextIndex > lastIndex) {
        stopped = true;
        return TreeLogger::NO_INDEX;
    }
    entry = e;
    entry.pack(entryBuffer);
    std::memcpy(&buffer[bufferCount * TreeLogger::RECORD_SIZE], entryBuffer,
                TreeLogger::RECORD_SIZE);
    // Flushing as soon as the buffer is full keeps bufferCount below BUFFER_RECORDS on entry, so
    // the copy above always has room.
    if (++bufferCount == BUFFER_RECORDS) flushBuffer();
    return nextIndex++;
}

void TreeLoggerWriter::flushBuffer() {
    if (opened && bufferCount > 0)
        os.write(reinterpret_cast<const char*>(buffer),
                 std::streamsize(bufferCount) * TreeLogger::RECORD_SIZE);
    // The count is reset even when no file is open, so the buffer cannot overflow in that case
    // either.
    bufferCount = 0;
}

// Returns false if any write since open failed, not just the last one, because the stream keeps
// its error state until it is cleared. With no file open there is nothing to do and the result is
// true.
bool TreeLoggerWriter::close() {
    if (!opened) return true;
    flushBuffer();
    opened = false;
    os.close();
    return !os.fail();
}

// ------------------------------------------------------------------------------------------
// Reader: opening, checking, forward indices

void TreeLoggerReader::main(const std::string& fileName) {
    main(fileName, std::cin, std::cout);
}

void TreeLoggerReader::main(const std::string& fileName, std::istream& in, std::ostream& out) {
    try {
        // The constructor does all the checking, so a malformed log is reported below without a
        // prompt ever appearing.
        TreeLoggerReader reader(fileName, out);
        reader.mainLoop(in);
        // Closed by hand because a failure then throws and is printed; the destructor would
        // swallow it.
        reader.fs.close();
    } catch (const std::exception& e) {
        out << "Error: " << e.what() << std::endl;
    }
}

TreeLoggerReader::TreeLoggerReader(const std::string& fileName_, std::ostream& out_)
    : fileName(fileName_), streamBuffer(1 << 20), out(out_) {
    // A complete log is only ever read, so it is opened for reading alone; the stream is
    // reopened for writing only to complete a log that has been checked.
    fs.rdbuf()->pubsetbuf(streamBuffer.data(), std::streamsize(streamBuffer.size()));
    // The large buffer is handed over before this call, since a file buffer may ignore one it is
    // given once the file is open.
    openFile(false);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(fileName, ec);
    if (ec) throw std::runtime_error("cannot open " + fileName + ": " + ec.message());
    numEntries = size / REC;
    // Three records are the least a log can hold: one position with no nodes.
    if (numEntries < 3) throw std::runtime_error("not a search-tree log: too short");
    // The writer only ever writes whole records.
    if (size % REC != 0)
        throw std::runtime_error("not a well-formed search-tree log: it ends inside a record");
    if (numEntries > TreeLogger::LAST_INDEX + 1)
        throw std::runtime_error("not a search-tree log: more records than it can index");
    readEntry(0, entry);
    if (!isPositionStart(entry.type))
        throw std::runtime_error("not a search-tree log: it does not begin with a position");
    // Must come before the forward indices are computed, as that step writes into the file at
    // places named by the records themselves. A log whose first record is already marked complete
    // has to hold exact forward indices; otherwise unknown marks are accepted as well.
    validate(entry.type == TreeLogger::POSITION_PART0);
    computeForwardPointers();
}

void TreeLoggerReader::openFile(bool forWriting) {
    // Stream exceptions are off while opening, so a failure gets the message built below. They are
    // switched on at the end, and from then on any failed seek, read or write throws without each
    // call being tested.
    fs.exceptions(std::ios::goodbit);
    fs.clear();
    errno = 0;
    fs.open(fileName, forWriting ? std::ios::binary | std::ios::in | std::ios::out
                                 : std::ios::binary | std::ios::in);
    // Saved at once, because building the message could change errno.
    const int err = errno;
    if (!fs.is_open())
        throw std::runtime_error("cannot open " + fileName + (forWriting ? " for writing" : "") +
                                 ": " + systemError(err));
    fs.exceptions(std::ios::failbit | std::ios::badbit);
}

void TreeLoggerReader::readEntry(uint64_t index, TreeLogger::Entry& e) {
    if (index >= numEntries) corrupt("record " + std::to_string(index) + " past the end");
    const uint64_t offs = index * REC;
    // Reading records in order needs no seek, which matters for the passes over the whole log: a
    // seek may discard what the stream has buffered.
    if (filePos != offs) fs.seekg(std::streamoff(offs));
    filePos = UNSET_POS; // in case the read fails
    fs.read(reinterpret_cast<char*>(entryBuffer), REC);
    filePos = offs + REC;
    // The buffer is shared by all reads, so the caller gets its own unpacked copy and may read on.
    e.unpack(entryBuffer);
}

void TreeLoggerReader::writeRecords(uint64_t index, const uint8_t* data, uint64_t count) {
    // A file stream has a single position for reading and writing. Forgetting the offset makes the
    // next readEntry seek, which the stream also requires between a write and a read.
    filePos = UNSET_POS;
    fs.seekp(std::streamoff(index * REC));
    fs.write(reinterpret_cast<const char*>(data), std::streamsize(count * REC));
}

// Checks the whole log in one pass, with a stack of the nodes that are open. Each node must name
// the innermost open node, or the position, as its parent, and each end must close the innermost
// node. Moves are replayed on the way, so that later browsing cannot meet an impossible one.
void TreeLoggerReader::validate(bool complete) {
    struct OpenNode {
        uint32_t index;
        // The end index as stored in the file, kept until the node's end record shows what it
        // should be.
        uint32_t endField;
        uint16_t move;
        bool played; // made on pos, which happens when the node's first child is checked
    };
    std::vector<OpenNode> open;
    std::vector<UndoRecord> undos; // of the played open nodes, in order
    // The position of the last played open node, or of the position record when none is.
    Position pos;
    // Kept in step with the board: it has one level more than undos has entries.
    PlayableMoves playable;
    uint64_t posIndex = 0;
    uint32_t posNextField = TreeLogger::NO_INDEX;
    bool havePos = false;
    // Counts down the records still owed by a position: 2 means part 1 must come next, 1 means
    // part 2, and 0 that any other record may follow.
    int partsDue = 0;
    SerializedPosition sp;
    uint64_t i = 0;
    // Captures the counter by reference, so a message names the record being checked at the time
    // of the call. This is why i is declared outside the loop.
    auto fail = [&i](const std::string& what) {
        throw std::runtime_error("not a well-formed search-tree log: record " + std::to_string(i) +
                                 ": " + what);
    };
    // A forward field holds its true value, or in a log not yet completed the unknown mark.
    auto forwardOk = [complete](uint32_t field, uint64_t value) {
        return field == value || (!complete && field == TreeLogger::NO_INDEX);
    };
    // Called when the next position begins and again at the end of the log. Nodes still open here
    // have no end record, which is allowed, but then their end field must hold the unknown mark.
    // Their moves are not taken back, because the next position replaces the board.
    auto closePosition = [&](uint64_t next) {
        if (havePos && !forwardOk(posNextField, next)) fail("wrong next-position index");
        for (const OpenNode& n : open)
            if (!forwardOk(n.endField, TreeLogger::NO_INDEX)) fail("end index of an open node");
        open.clear();
        undos.clear();
        playable.reset();
    };

    Entry e;
    for (i = 0; i < numEntries; i++) {
        readEntry(i, e);
        if (partsDue > 0) {
            const int want =
                partsDue == 2 ? TreeLogger::POSITION_PART1 : TreeLogger::POSITION_PART2;
            if (e.type != want) fail("incomplete position");
            // Part 1 carries words 1 and 2 of the position and part 2 carries words 3 and 4; word
            // 0 came with the first record.
            sp.v[partsDue == 2 ? 1 : 3] = e.words[0];
            sp.v[partsDue == 2 ? 2 : 4] = e.words[1];
            if (--partsDue == 0 && !playablePosition(sp, pos)) fail("not a valid position");
            continue;
        }
        switch (e.type) {
        case TreeLogger::POSITION_INCOMPLETE:
            if (i != 0) fail("unfinished position mark past the first record");
            [[fallthrough]];
        case TreeLogger::POSITION_PART0:
            closePosition(i);
            havePos = true;
            posIndex = i;
            posNextField = e.nextIndex;
            sp.v[0] = e.word0;
            partsDue = 2;
            break;
        case TreeLogger::NODE_START: {
            const uint64_t parent = open.empty() ? posIndex : open.back().index;
            if (e.parentIndex != parent) fail("wrong parent index");
            // Tested separately because null and skip moves are recognised by their squares alone
            // and would pass with any promotion field.
            if (!validPromotion(e.move >> 12)) fail("bad promotion code");
            // The parent's move is made only now, when a first child needs the position after it.
            // A leaf is therefore checked for legality but never played or undone. Later siblings
            // find the flag set and reuse the board.
            if (!open.empty() && !open.back().played) {
                undos.emplace_back();
                playLoggedMove(pos, open.back().move, undos.back());
                open.back().played = true;
                playable.push();
            }
            // Checked as the browser would play it on the way to this node.
            if (!playable.contains(pos, e.move))
                fail("move " + moveText(e.move) + " is not possible in " + TextIO::toFEN(pos));
            open.push_back({uint32_t(i), e.endIndex, e.move, false});
            break;
        }
        case TreeLogger::NODE_END:
            if (open.empty() || e.startIndex != open.back().index) fail("unmatched node end");
            if (!forwardOk(open.back().endField, i)) fail("wrong end index");
            // Board, undo record and move level go back together, and only if the node had a
            // child. The board then stands at the parent's position again, ready for the next
            // sibling.
            if (open.back().played) {
                undoLoggedMove(pos, open.back().move, undos.back());
                undos.pop_back();
                playable.pop();
            }
            open.pop_back();
            break;
        default:
            fail(e.type <= TreeLogger::POSITION_PART2 ? "position part out of place"
                                                      : "unknown record type");
        }
    }
    if (partsDue > 0) fail("truncated position");
    closePosition(TreeLogger::NO_INDEX);
}

// Fills in the next index of each position and the end index of each node, then marks the log
// complete. A log that already is complete is left untouched and stays open for reading only.
void TreeLoggerReader::computeForwardPointers() {
    readEntry(0, entry);
    if (entry.type != TreeLogger::POSITION_INCOMPLETE) return;
    fs.close();
    filePos = UNSET_POS;
    openFile(true);
    out << "Computing forward pointers..." << std::endl;

    // Limits memory on large logs: patches are applied whenever this many have been collected.
    // Larger batches mean fewer sweeps over the file.
    const size_t batchSize = 1000000;
    std::vector<Patch> patches;
    patches.reserve(batchSize);
    // Record 0 is the first position, and its incomplete type does not match the test below, so it
    // is entered here by hand. With positions at 0 and 9 and a node from 3 to 6, the patches are
    // (3, 6) and (0, 9). The last position gets none and keeps the unknown mark.
    uint64_t lastPosition = 0;
    Entry e;
    for (uint64_t i = 0; i < numEntries; i++) {
        readEntry(i, e);
        if (e.type == TreeLogger::POSITION_PART0) {
            if (lastPosition < i) patches.emplace_back(lastPosition, i);
            lastPosition = i;
        } else if (e.type == TreeLogger::NODE_END) {
            patches.emplace_back(e.startIndex, i);
        }
        if (patches.size() >= batchSize) {
            applyForwardPointers(patches);
            patches.clear();
        }
    }
    applyForwardPointers(patches);

    // Record 0 changes last, so a pass that was cut short is made again at the next opening.
    readEntry(0, e);
    // The record was read again after the patches were applied, so it carries its new next index
    // and only the type changes.
    e.type = TreeLogger::POSITION_PART0;
    e.pack(entryBuffer);
    writeRecords(0, entryBuffer, 1);
    fs.flush();
    filePos = UNSET_POS;
    out << "Computing forward pointers... done" << std::endl;
}

// Sorting by target record turns scattered updates into one forward sweep, where neighbouring
// targets share a read and a write. An empty list leaves the file alone.
void TreeLoggerReader::applyForwardPointers(std::vector<Patch>& patches) {
    constexpr uint64_t WINDOW = 512;
    std::sort(patches.begin(), patches.end());
    std::vector<uint8_t> window(WINDOW * REC);
    uint64_t first = 0, count = 0;
    for (const Patch& p : patches) {
        // With targets 10, 300 and 600, the first window covers records 10 to 521 and serves 300
        // too; 600 lies outside, so the window is written back and a new one starts there. For the
        // first patch count is 0, which always loads a window.
        if (p.first < first || p.first >= first + count) {
            if (count > 0) writeRecords(first, window.data(), count);
            first = p.first;
            // Near the end of the log fewer than 512 records remain, and reading past them would
            // throw.
            count = std::min(WINDOW, numEntries - first);
            filePos = UNSET_POS;
            fs.seekg(std::streamoff(first * REC));
            fs.read(reinterpret_cast<char*>(window.data()), std::streamsize(count * REC));
        }
        uint8_t* rec = &window[(p.first - first) * REC];
        // Only these types have a forward index in bytes 1-4; in any other record the write would
        // destroy different data.
        const int type = rec[0];
        if (!isPositionStart(type) && type != TreeLogger::NODE_START)
            corrupt("forward index into record " + std::to_string(p.first));
        // The next index of a position and the end index of a node share bytes 1-4.
        put(rec, 1, uint32_t(p.second));
    }
    // The loop writes a window only when it moves on, so the last one is still pending here.
    if (count > 0) writeRecords(first, window.data(), count);
    filePos = UNSET_POS;
}

// ------------------------------------------------------------------------------------------
// Reader: the tree

void TreeLoggerReader::readPosition(uint64_t index, Position& pos) {
    Entry e;
    readEntry(index, e);
    // Any of a position's three records may be given, for instance a number typed by the user, so
    // this steps back to the first.
    if (e.type == TreeLogger::POSITION_PART1)
        index -= 1;
    else if (e.type == TreeLogger::POSITION_PART2)
        index -= 2;
    SerializedPosition sp;
    readEntry(index, e);
    if (!isPositionStart(e.type)) corrupt("no position at record " + std::to_string(index));
    sp.v[0] = e.word0;
    readEntry(index + 1, e);
    if (e.type != TreeLogger::POSITION_PART1) corrupt("incomplete position");
    sp.v[1] = e.words[0];
    sp.v[2] = e.words[1];
    readEntry(index + 2, e);
    if (e.type != TreeLogger::POSITION_PART2) corrupt("incomplete position");
    sp.v[3] = e.words[0];
    sp.v[4] = e.words[1];
    if (!playablePosition(sp, pos)) corrupt("bad position at record " + std::to_string(index));
}

// Accepts the index of either record of a node and finds the other. Returns false for a node
// without an end record, in which case end keeps its old content and must not be used. The two
// records have to point at each other.
bool TreeLoggerReader::getNodeEntries(uint64_t index, Entry& start, Entry& end) {
    Entry e;
    readEntry(index, e);
    if (e.type == TreeLogger::NODE_START) {
        start = e;
        if (e.endIndex == TreeLogger::NO_INDEX) return false;
        readEntry(e.endIndex, end);
        if (end.type != TreeLogger::NODE_END || end.startIndex != index)
            corrupt("end of node " + std::to_string(index));
        return true;
    }
    if (e.type != TreeLogger::NODE_END) corrupt("no node at record " + std::to_string(index));
    end = e;
    readEntry(e.startIndex, start);
    if (start.type != TreeLogger::NODE_START || start.endIndex != index)
        corrupt("start of node ending at " + std::to_string(index));
    return true;
}

// Appends to the list without clearing it. Index -1 stands for the level above the tree, whose
// children are all the positions; otherwise any record of a position or node will do. A node is
// listed by its start record.
void TreeLoggerReader::getChildren(int64_t index, std::vector<uint64_t>& children) {
    Entry e;
    if (index < 0) {
        if (numEntries < 2) return;
        uint64_t cur = 0;
        children.push_back(cur);
        while (true) {
            readEntry(cur, e);
            if (!isPositionStart(e.type)) corrupt("position chain");
            // Fewer than two records from here on cannot hold a position, so the chain ends; the
            // unknown mark in the last position stops it here too.
            if (uint64_t(e.nextIndex) >= numEntries - 1) break;
            // Demanding that the chain only moves forward guarantees that the loop ends.
            if (e.nextIndex <= cur) corrupt("position chain runs backwards");
            cur = e.nextIndex;
            children.push_back(cur);
        }
        return;
    }
    uint64_t a, b;
    readEntry(uint64_t(index), e);
    if (isPositionRecord(e.type)) {
        a = uint64_t(index) - (e.type == TreeLogger::POSITION_PART1   ? 1
                               : e.type == TreeLogger::POSITION_PART2 ? 2
                                                                      : 0);
        // A position takes three records, so its first child can start only after them.
        b = a + 3;
    } else if (e.type == TreeLogger::NODE_START) {
        a = uint64_t(index);
        b = a + 1;
    } else if (e.type == TreeLogger::NODE_END) {
        a = e.startIndex;
        b = a + 1;
    } else {
        corrupt("record " + std::to_string(index));
    }
    // Jumps from sibling to sibling without reading what lies between: a node from 3 to 8 is
    // followed by a look at 9. The walk stops at the first record that is no node start, which is
    // the parent's own end or the next position.
    while (b < numEntries) {
        readEntry(b, e);
        if (e.type != TreeLogger::NODE_START) break;
        if (e.parentIndex == a) children.push_back(b);
        // Whatever follows a node that never ended lies inside it, so it can have no later
        // sibling.
        if (e.endIndex == TreeLogger::NO_INDEX) break;
        if (e.endIndex < b) corrupt("node " + std::to_string(b) + " ends before it starts");
        b = uint64_t(e.endIndex) + 1;
    }
}

// Climbs the parent links and then reverses, so seq runs from the position record down to the
// given index. The last element is the index as passed in, even if that is an end record; the ones
// between are start records.
void TreeLoggerReader::getNodeSequence(uint64_t index, std::vector<uint64_t>& seq) {
    seq.clear();
    Entry e;
    uint64_t cur = index;
    while (true) {
        seq.push_back(cur);
        readEntry(cur, e);
        if (isPositionRecord(e.type)) break;
        uint64_t parent;
        if (e.type == TreeLogger::NODE_START) {
            parent = e.parentIndex;
        } else if (e.type == TreeLogger::NODE_END) {
            const uint64_t start = e.startIndex;
            readEntry(start, e);
            if (e.type != TreeLogger::NODE_START || start >= cur)
                corrupt("start of node ending at " + std::to_string(cur));
            parent = e.parentIndex;
            // Continues from the start record, so the test below compares the parent with where
            // the node begins, not where it ends.
            cur = start;
        } else {
            corrupt("record " + std::to_string(cur));
        }
        // A parent always lies before its child, so insisting on that keeps the climb finite.
        if (parent >= cur) corrupt("parent of node " + std::to_string(cur) + " is not before it");
        cur = parent;
    }
    std::reverse(seq.begin(), seq.end());
}

// Returns the index of the position record and fills in the moves from there down to the node, its
// own move included. For a position the list is empty.
int64_t TreeLoggerReader::getMoveSequence(uint64_t index, std::vector<Move>& moves) {
    std::vector<uint64_t> seq;
    getNodeSequence(index, seq);
    moves.clear();
    Entry start, end;
    // Element 0 is the position, which has no move.
    for (size_t i = 1; i < seq.size(); i++) {
        getNodeEntries(seq[i], start, end);
        Move m = unpackMove(start.move);
        moves.push_back(m);
    }
    return int64_t(seq[0]);
}

// Gives the position after the node's own move, by replaying the line from its position record.
// Each move is tested before it is made, as makeMove is meant for moves that fit the board.
Position TreeLoggerReader::getPosition(uint64_t index) {
    std::vector<Move> moves;
    const int64_t p = getMoveSequence(index, moves);
    Position pos;
    readPosition(uint64_t(p), pos);
    PlayableMoves playable;
    for (const Move& m : moves) {
        const uint16_t cm = uint16_t(m.getCompressedMove());
        if (!playable.contains(pos, cm))
            corrupt("move " + moveText(cm) + " is not possible in " + TextIO::toFEN(pos));
        // Nothing is ever taken back here, so the undo record is thrown away after each move.
        UndoRecord ui;
        playLoggedMove(pos, cm, ui);
        playable.push();
    }
    return pos;
}

// The place of a record among its siblings, counting from 0, or -1 if it is not in the list. Since
// getChildren reports first records of positions and start records of nodes, the index is first
// converted to that form. The cost grows with the number of siblings.
int TreeLoggerReader::getChildNo(uint64_t index) {
    Entry e;
    readEntry(index, e);
    std::vector<uint64_t> children;
    uint64_t self;
    if (isPositionRecord(e.type)) {
        self = index - (e.type == TreeLogger::POSITION_PART1   ? 1
                        : e.type == TreeLogger::POSITION_PART2 ? 2
                                                               : 0);
        getChildren(-1, children);
    } else {
        if (e.type == TreeLogger::NODE_END) {
            self = e.startIndex;
            readEntry(self, e);
            if (e.type != TreeLogger::NODE_START) corrupt("record " + std::to_string(self));
        } else if (e.type == TreeLogger::NODE_START) {
            self = index;
        } else {
            corrupt("record " + std::to_string(index));
        }
        getChildren(int64_t(e.parentIndex), children);
    }
    for (size_t i = 0; i < children.size(); i++)
        if (children[i] == self) return int(i);
    return -1;
}

// Scans the records below limit. Nodes are matched at their end record, where the hash key is
// stored, so a node is found only if its end lies below limit. Nodes without an end are not found.
void TreeLoggerReader::findHashKey(uint64_t key, std::vector<uint64_t>& result, uint64_t limit) {
    result.clear();
    limit = std::min(limit, numEntries);
    Entry e;
    for (uint64_t i = 0; i < limit; i++) {
        readEntry(i, e);
        // Testing this one type covers every position, since the constructor has already turned
        // the mark of record 0 into it.
        if (e.type == TreeLogger::POSITION_PART0) {
            Position pos;
            readPosition(i, pos);
            if (pos.hashKeyWithClock() == key) result.push_back(i);
        } else if (e.type == TreeLogger::NODE_END && e.hashKey == key) {
            result.push_back(e.startIndex);
        }
    }
    // Ends arrive in a different order from starts. If a node from 3 to 6 contains one from 4 to 5
    // and both match, they are collected as 4, 3 and sorted to 3, 4.
    std::sort(result.begin(), result.end());
}

// ------------------------------------------------------------------------------------------
// Reader: the browser

void TreeLoggerReader::printNodeInfo(uint64_t index, int childNo, const std::string& filterMove) {
    // A caller that knows the child number passes it, which saves walking the siblings for every
    // line of a list.
    if (childNo == -1) childNo = getChildNo(index);
    Entry e;
    readEntry(index, e);
    if (e.type == TreeLogger::NODE_START || e.type == TreeLogger::NODE_END) {
        Entry start, end;
        const bool hasEnd = getNodeEntries(index, start, end);
        const std::string m = moveText(start.move);
        // The filter applies to nodes only and must equal the whole move text; positions are
        // always printed.
        if (!filterMove.empty() && filterMove != m) return;
        std::ostringstream os;
        os << std::setw(3) << childNo << ' ' << std::setw(8) << index << ' ' << m
           << " a:" << std::setw(6) << start.alpha << " b:" << std::setw(6) << start.beta
           << " p:" << std::setw(2) << int(start.ply) << " d:" << std::setw(2) << start.depth;
        if (hasEnd) {
            // Type 1 is an exact score, 2 a lower bound and 3 an upper bound.
            const char* mark = end.scoreType == 1   ? "= "
                               : end.scoreType == 2 ? ">="
                               : end.scoreType == 3 ? "<="
                                                    : "  ";
            const uint64_t startIndex = end.startIndex;
            // Each node below this one takes two records. A node from 10 to 17 has 6 records in
            // between, so it shows sub:3.
            os << " s:" << mark << std::setw(6) << end.score << " e:" << std::setw(6)
               << end.evalScore << " sub:" << (uint64_t(start.endIndex) - startIndex - 1) / 2;
        }
        out << os.str() << '\n';
    } else {
        Position pos;
        readPosition(index, pos);
        std::ostringstream os;
        os << std::setw(3) << childNo << ' ' << std::setw(8) << index << ' ' << TextIO::toFEN(pos);
        out << os.str() << '\n';
    }
}

void TreeLoggerReader::printMoves(uint64_t index) {
    std::vector<Move> moves;
    getMoveSequence(index, moves);
    for (const Move& m : moves) out << ' ' << moveText(uint16_t(m.getCompressedMove())) << '\n';
}

// Goes through the children in search order and prints each one that improves on the best so far,
// so the last line printed is the final best.
void TreeLoggerReader::printBestChildren(const std::string& filterMove) {
    std::vector<uint64_t> children;
    getChildren(currentIndex, children);
    // The children here are positions, which have no score to rank them by.
    if (currentIndex < 0) {
        for (size_t i = 0; i < children.size(); i++) printNodeInfo(children[i], int(i), filterMove);
        return;
    }
    const size_t n = children.size();
    std::vector<Entry> starts(n), ends(n);
    std::vector<bool> hasEnd(n);
    for (size_t i = 0; i < n; i++) hasEnd[i] = getNodeEntries(children[i], starts[i], ends[i]);

    int bestDepth = -1;
    int bestScore = INT_MAX;
    for (size_t i = 0; i < n; i++) {
        const Entry& s = starts[i];
        const Entry& e = ends[i];
        // A child's score counts as better for the parent the lower it is, so a lower bound says
        // only that the move is at least this bad and cannot make it the best.
        if (!hasEnd[i] || e.scoreType == 2 || isSkipMove(s.move)) continue;
        // An exact score above the child's own beta tells no more than a lower bound and is passed
        // over likewise.
        if (e.scoreType == 1 && e.score > s.beta) continue;
        // Greater depth wins whatever the score; at equal depth the score must be strictly lower.
        // Depth 8 with 20, depth 8 with -5 and depth 9 with 50 are therefore all printed in turn.
        if (!(s.depth > bestDepth || (s.depth == bestDepth && e.score < bestScore))) continue;
        bool accept = true;
        if (e.scoreType == 3) {
            // An upper bound holds only if no later search of the same move proved more.
            for (size_t j = i + 1; j < n; j++) {
                // Repeated searches of a move stand next to each other, so the first child with
                // another move ends the look ahead, as does one without an end record.
                if (!hasEnd[j] || starts[j].move != s.move) break;
                // The same move searched again came out as a lower bound, which takes away the
                // earlier claim.
                if (ends[j].scoreType == 2) {
                    accept = false;
                    break;
                }
                if (ends[j].scoreType == 1) {
                    // An exact result settles the matter: it confirms the upper bound unless it is
                    // greater. Further upper bounds leave the question open and the loop goes on.
                    accept = ends[j].score <= e.score;
                    break;
                }
            }
        }
        if (!accept) continue;
        printNodeInfo(children[i], int(i), filterMove);
        // The best is updated even when the filter kept the line from being printed, so filtering
        // hides lines but does not change which children count as best.
        bestDepth = s.depth;
        bestScore = e.score;
    }
}

void TreeLoggerReader::findAndPrint(const std::string& cmd, uint64_t limit) {
    uint64_t key;
    const size_t blank = cmd.find(' ');
    if (blank != std::string::npos) {
        // An argument is read as hexadecimal, with or without a leading 0x. Without one, the key
        // of the current position is used.
        std::string arg = cmd.substr(blank + 1);
        if (arg.compare(0, 2, "0x") == 0) arg = arg.substr(2);
        std::istringstream is(arg);
        if (!(is >> std::hex >> key)) key = 0;
    } else if (currentIndex < 0) {
        key = ~uint64_t(0);
    } else {
        key = getPosition(uint64_t(currentIndex)).hashKeyWithClock();
    }
    std::vector<uint64_t> found;
    findHashKey(key, found, limit);
    for (uint64_t idx : found) printNodeInfo(idx, -1, "");
}

// Reads and runs commands until q or the end of input. currentIndex is the only state the commands
// pass on, with -1 for the level above all positions; showInfo decides whether the current place
// is described again before the next prompt.
void TreeLoggerReader::mainLoop(std::istream& in) {
    currentIndex = -1;
    bool showInfo = true;
    std::string lastCmd;
    while (true) {
        if (showInfo) {
            if (currentIndex < 0) {
                out << std::setw(8) << currentIndex << " entries:" << numEntries << '\n';
            } else {
                const uint64_t cur = uint64_t(currentIndex);
                std::vector<Move> moves;
                const int64_t p = getMoveSequence(cur, moves);
                // At a position record this is false, so the position is printed once, without a
                // line of moves or a list of children.
                if (currentIndex != p) {
                    printNodeInfo(uint64_t(p), -1, "");
                    for (const Move& m : moves)
                        out << ' ' << moveText(uint16_t(m.getCompressedMove())) << '\n';
                }
                printNodeInfo(cur, -1, "");
                const Position pos = getPosition(cur);
                out << TextIO::asciiBoard(pos) << TextIO::toFEN(pos) << '\n';
                std::ostringstream key;
                key << std::hex << std::setw(16) << std::setfill('0') << pos.hashKeyWithClock();
                out << key.str() << '\n';
                if (currentIndex != p) {
                    std::vector<uint64_t> children;
                    getChildren(currentIndex, children);
                    for (size_t i = 0; i < children.size(); i++)
                        printNodeInfo(children[i], int(i), "");
                }
            }
        }
        // The output above ends its lines without flushing, so this flush is what brings it to the
        // user before the program waits.
        out << "Command:" << std::flush;
        std::string cmd;
        if (!std::getline(in, cmd)) break;
        // An empty line repeats the last command, so after a plain d each further Enter goes one
        // first child deeper.
        if (cmd.empty()) cmd = lastCmd;

        long long num;
        const bool atNode = currentIndex >= 0;
        const std::string lower = toLowerCase(cmd);
        // Recognised ahead of the one-letter commands, because d2d4 or h2h4 would otherwise be
        // taken for d or h. Case does not matter.
        const bool isMove = lower.size() == 4 && lower[0] >= 'a' && lower[0] <= 'h' &&
                            lower[1] >= '1' && lower[1] <= '8' && lower[2] >= 'a' &&
                            lower[2] <= 'h' && lower[3] >= '1' && lower[3] <= '8';
        if (!cmd.empty() && cmd[0] == 'q') {
            break;
        } else if (!cmd.empty() && cmd[0] == '?') {
            out << "  p              - Print move sequence\n"
                << "  n              - Print node info corresponding to move sequence\n"
                << "  l [move]       - List child nodes, optionally only for one move\n"
                << "  lb [move]      - List best child nodes, optionally only for one move\n"
                << "  d [n1 [n2...]] - Go to child \"n\"\n"
                << "  move           - Go to child \"move\", if unique\n"
                << "  u [levels]     - Move up\n"
                << "  h [key]        - Find nodes with current or given hash key\n"
                << "  hp [key]       - Find nodes with current or given hash key before current "
                   "node\n"
                << "  num            - Go to node \"num\"\n"
                << "  q              - Quit\n"
                << "  ?              - Print this help\n";
            showInfo = false;
        } else if (isMove) {
            showInfo = false;
            if (atNode) {
                std::vector<uint64_t> children, found;
                std::vector<int> foundNo;
                getChildren(currentIndex, children);
                Entry s, e;
                for (size_t i = 0; i < children.size(); i++) {
                    readEntry(children[i], s);
                    if (moveText(s.move) == lower) {
                        found.push_back(children[i]);
                        foundNo.push_back(int(i));
                    }
                }
                // The same move may have been searched several times under one node. Then no
                // choice is made; the candidates are listed with their numbers, ready for use with
                // d.
                if (found.size() == 1) {
                    currentIndex = int64_t(found[0]);
                    showInfo = true;
                } else if (found.size() > 1) {
                    out << "Ambiguous move\n";
                    for (size_t i = 0; i < found.size(); i++)
                        printNodeInfo(found[i], foundNo[i], "");
                } else {
                    out << "No such move\n";
                }
            }
        } else if (!cmd.empty() && cmd[0] == 'u') {
            int levels = 1;
            const size_t blank = cmd.find(' ');
            // A missing or unreadable number means one level; zero or a negative number moves
            // nowhere.
            if (blank == std::string::npos || !stringToNumber(cmd.substr(blank + 1), levels))
                levels = 1;
            for (int i = 0; i < levels; i++) {
                if (currentIndex < 0) break;
                Entry e;
                readEntry(uint64_t(currentIndex), e);
                // The parent index is kept in the start record, so from an end record that one is
                // fetched first.
                if (e.type == TreeLogger::NODE_END) {
                    const uint64_t start = e.startIndex;
                    readEntry(start, e);
                    if (e.type != TreeLogger::NODE_START)
                        corrupt("record " + std::to_string(start));
                }
                if (e.type == TreeLogger::NODE_START) {
                    currentIndex = int64_t(e.parentIndex);
                } else {
                    // Above a position there is only the top level, so any levels left over are
                    // ignored.
                    currentIndex = -1;
                    break;
                }
            }
            showInfo = true;
        } else if (cmd.size() >= 2 && cmd[0] == 'l' && cmd[1] == 'b') {
            // This branch stands before the one for l, which would match the same first letter; hp
            // and h are ordered likewise.
            printBestChildren(argument(cmd));
            showInfo = false;
        } else if (!cmd.empty() && cmd[0] == 'l') {
            std::vector<uint64_t> children;
            getChildren(currentIndex, children);
            const std::string filter = atNode ? argument(cmd) : std::string();
            for (size_t i = 0; i < children.size(); i++) printNodeInfo(children[i], int(i), filter);
            showInfo = false;
        } else if (!cmd.empty() && cmd[0] == 'n') {
            if (atNode) {
                std::vector<uint64_t> seq;
                getNodeSequence(uint64_t(currentIndex), seq);
                for (uint64_t idx : seq) printNodeInfo(idx, -1, "");
            }
            showInfo = false;
        } else if (!cmd.empty() && cmd[0] == 'd') {
            std::vector<std::string> words;
            splitString(cmd, words);
            std::vector<int> args;
            for (size_t i = 1; i < words.size(); i++) {
                int n;
                if (!stringToNumber(words[i], n)) {
                    // One unreadable number discards the whole list, and the command then acts
                    // like a plain d and goes to child 0.
                    args.clear();
                    break;
                }
                args.push_back(n);
            }
            if (args.empty()) args.push_back(0);
            // Each number picks a child of the node reached so far: d 2 0 goes to child 2 and then
            // to its child 0. A number out of range ends the walk but keeps the steps already
            // made.
            for (int n : args) {
                std::vector<uint64_t> children;
                getChildren(currentIndex, children);
                if (n < 0 || size_t(n) >= children.size()) break;
                currentIndex = int64_t(children[size_t(n)]);
            }
            showInfo = true;
        } else if (!cmd.empty() && cmd[0] == 'p') {
            if (atNode) printMoves(uint64_t(currentIndex));
            showInfo = false;
        } else if (cmd.size() >= 2 && cmd[0] == 'h' && cmd[1] == 'p') {
            // The limit takes in the current record itself. At the top level it is 0 and nothing
            // is found.
            findAndPrint(cmd, atNode ? uint64_t(currentIndex) + 1 : 0);
            showInfo = false;
        } else if (!cmd.empty() && cmd[0] == 'h') {
            findAndPrint(cmd, numEntries);
            showInfo = false;
        } else if (stringToNumber(cmd, num)) {
            // Any record number is accepted, including parts of a position and end records, which
            // is why the methods above convert such indices themselves. A number outside the log
            // leaves the place unchanged, and -1 returns to the top.
            if (num >= -1 && (num < 0 || uint64_t(num) < numEntries)) currentIndex = num;
            showInfo = true;
        } else {
            showInfo = true;
        }
        // Stores the command after an empty line has been replaced, so repeating can go on for any
        // number of empty lines.
        lastCmd = cmd;
    }
}
