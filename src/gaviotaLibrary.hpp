// The calls into the Gaviota tablebase probing library, gathered in one table of functions so
// that the adapter in the tablebase front can be run against a fake library in tests.
#pragma once

#include <cstddef>
#include <string>

/** A private folder of links to checked table files, handed to the library in place of the
 *  directories of the path when one of their table files must not reach it. The folder and
 *  its links go when the object is destroyed or takes another folder's place, and also when
 *  SIGTERM, SIGINT or SIGHUP ends the process: from the first folder on, those of the three
 *  that would end it anyway get a handler that removes every folder, then ends the process by
 *  the same signal; signals that follow, at any thread, wait for that or end the process by
 *  their default action once the folders are gone. Links are made and removed through a
 *  descriptor of the folder held from its making, so nothing outside it is ever removed,
 *  whatever is put at its path. Objects are used by one thread at a time; the handler may
 *  run on any. */
class TableLinkFolder {
public:
    /** The most links one folder holds, and the longest name of one. */
    static constexpr size_t maxLinks = 256;
    static constexpr size_t maxNameLength = 31;

    TableLinkFolder() = default;
    TableLinkFolder(TableLinkFolder&& other) noexcept;
    TableLinkFolder& operator=(TableLinkFolder&& other) noexcept;
    ~TableLinkFolder();

    /** Makes a new, empty folder in parentDir; false when that fails, leaving no folder, or
     *  when the process is ending by a signal. */
    bool create();
    /** Adds a link of that name to the file target; false when that fails, and as create. */
    bool addLink(const std::string& name, const std::string& target);
    /** The folder, empty when there is none. */
    const std::string& path() const { return dir; }

    /** Where the folders are made: TMPDIR when it names a folder from the root, else /tmp,
     *  unless a test points elsewhere. */
    static std::string parentDir;

    /** What the signal handler knows of a folder, in memory that is never freed. */
    struct Record;

private:
    void remove();

    std::string dir;
    Record* record = nullptr; // null when there is no folder
};

struct GaviotaLibrary {
    /** The most bytes, the closing zero included, of a table file's name (directory, "/" and
     *  file) that the library takes: its header's tb_MAXPATHLEN. */
    static constexpr size_t maxPathLength = 1024;

    // Path lists: a null-terminated array of strings that the library allocates and frees;
    // add appends every non-empty piece of a ";"-separated text.
    const char** (*pathsInit)();
    const char** (*pathsAdd)(const char** paths, const char* path);
    const char** (*pathsDone)(const char** paths);

    /** Opens the tables of the given compression scheme found in the listed directories;
     *  restart closes what was open first. The returned text is informational. */
    char* (*init)(int verbosity, int compressionScheme, const char** paths);
    char* (*restart)(int verbosity, int compressionScheme, const char** paths);
    /** A cache of the given size whose share wdlFraction / 128 holds win/draw/loss data. */
    int (*cacheInit)(size_t bytes, int wdlFraction);
    int (*cacheRestart)(size_t bytes, int wdlFraction);
    /** Bits 0-1: some / all 3-men tables present, bits 2-3 the 4-men, bits 4-5 the 5-men. */
    unsigned (*availability)();

    /** Side 0 white, en-passant square 64 for none, castling in the library's code; squares
     *  end with 64, piece codes (pawn 1 ... king 6) with 0. Nonzero on success, with info 0
     *  draw, 1 white wins, 2 black wins, anything else unknown, and plies the distance to
     *  mate. The library serialises its cache itself; probes may read table files. */
    int (*probeDTM)(unsigned side, unsigned epSquare, unsigned castling,
                    const unsigned* whiteSquares, const unsigned* blackSquares,
                    const unsigned char* whitePieces, const unsigned char* blackPieces,
                    unsigned* info, unsigned* plies);
    int (*probeWDL)(unsigned side, unsigned epSquare, unsigned castling,
                    const unsigned* whiteSquares, const unsigned* blackSquares,
                    const unsigned char* whitePieces, const unsigned char* blackPieces,
                    unsigned* info);

    // What the adapter keeps about this library; changed only while no search runs.
    const char** paths = nullptr; // the path list handed to init, null before the first
    TableLinkFolder links;        // the folder on that list in place of the path, if any
    bool initialized = false;     // init has run, so later set-ups use restart

    /** Debian's libgaviotatb. */
    static GaviotaLibrary& system();
};

/** The library the tablebase front calls: the system one unless a test put a fake in its
 *  place. Changed only while no search runs. */
extern GaviotaLibrary* gaviotaLibrary;
