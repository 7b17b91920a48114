// The engine's side of the console game, and the engine's identity and start-up step, which
// every mode of the program runs before anything else.
#pragma once

#include <string>

class ComputerPlayer {
public:
    /** "Orvane", a blank and the version; the 32-bit deliverables add " 32-bit". Set before
     *  main runs, and the opening of the "UCI_EngineAbout" text. */
    static const std::string engineName;

    /** Builds the option registry, ties the tablebases and the evaluation's derived tables to
     *  their options (running both once now) and fills pieceValue. Runs on the main thread
     *  before any other thread exists; a second call attaches the listeners again. */
    static void initEngine();
};
