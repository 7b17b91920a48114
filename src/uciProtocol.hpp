// UCI mode: a reader thread takes the interface's commands line by line from standard input and
// executes them, keeping the position of the last "position" command and creating the search
// controller on first need, while the process main thread runs the engine thread's loop.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engineControl.hpp"
#include "engineMainThread.hpp"
#include "move.hpp"
#include "position.hpp"
#include "searchListener.hpp"

class UCIProtocol {
public:
    /** Runs UCI mode on standard input and output until "quit" or the end of input. With
     *  autoStart, "uci" is executed first as if it had been read. */
    static void main(bool autoStart);

    UCIProtocol(std::istream& is, std::ostream& os);

    /** The reader thread: executes lines until "quit" or the end of input, then makes the
     *  engine thread quit. A last line without a line feed is not executed. */
    void readLoop(bool autoStart);
    /** Executes one command line. */
    void handleCommand(const std::string& cmdLine, std::ostream& os);
    /** The words of line, split at white space; exactly one empty word for a blank line. */
    static void tokenize(const std::string& cmdLine, std::vector<std::string>& tokens);

    EngineMainThread& getEngineThread() { return engineThread; }

private:
    friend struct UCIProtocolTest;

    void ensureEngine(std::ostream& os);
    void readPosition(const std::vector<std::string>& tokens);
    /** The words after "go"; ponder tells whether "ponder" was among them. */
    static void readSearchParams(const std::vector<std::string>& tokens, SearchParams& params,
                                 bool& ponder);
    /** The option name (lower-cased) and value of a "setoption" command line and its words;
     *  false when the command has no "name". The value of a string option keeps its case. */
    static bool readSetOption(const std::string& cmdLine, const std::vector<std::string>& tokens,
                              std::string& name, std::string& value);

    // Reader thread only, except that the engine thread runs engineThread's loop. Members are
    // destroyed engine thread first, then the engine control, then the moves.
    std::istream& is;
    std::ostream& os;
    Position pos;            // base position of the next search
    std::vector<Move> moves; // legal moves to play on pos
    std::unique_ptr<EngineControl> engine;
    SearchListener listener;
    EngineMainThread engineThread;
    bool quit = false;
};
