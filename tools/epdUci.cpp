// Runs an EPD test suite through any UCI engine (this one or a peer, as a black box): every
// position is searched with "go movetime", and the engine's move is compared with the "bm" moves.
//   epdUci ENGINE FILE MILLIS [Name=Value ...]
// Each Name=Value becomes a "setoption" before the first position. Prints one line per position
// (line number, move, solved flag, running counts) and at the end the solved count and the wall
// time. Lines are read as the console's "testsuite" reads them: FEN, " bm ", moves, ";".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../test/engineProcess.hpp"
#include "textio.hpp"
#include "util.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: epdUci ENGINE FILE MILLIS [Name=Value ...]\n";
        return 2;
    }
    const std::string engine = argv[1];
    std::ifstream in(argv[2]);
    if (!in) {
        std::cerr << "cannot open " << argv[2] << "\n";
        return 2;
    }
    int millis = 0;
    if (!stringToNumber(std::string(argv[3]), millis) || millis <= 0) {
        std::cerr << "bad time " << argv[3] << "\n";
        return 2;
    }

    ChildProcess e({engine});
    const int replyMs = 30000;
    e.send("uci");
    if (!e.waitFor("uciok", replyMs)) {
        std::cerr << "no uciok from " << engine << "\n";
        return 1;
    }
    for (int i = 4; i < argc; i++) {
        const std::string opt = argv[i];
        const size_t eq = opt.find('=');
        if (eq == std::string::npos) continue;
        e.send("setoption name " + opt.substr(0, eq) + " value " + opt.substr(eq + 1));
    }

    int lineNo = 0, solved = 0, total = 0;
    const int64_t t0 = nowMs();
    std::string line;
    while (std::getline(in, line)) {
        lineNo++;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t bm = line.find(" bm ");
        const size_t semi = bm == std::string::npos ? bm : line.find(';', bm);
        if (semi == std::string::npos) {
            std::cerr << "line " << lineNo << ": no bm\n";
            return 1;
        }
        Position pos;
        std::vector<Move> expected;
        try {
            pos = TextIO::readFEN(line.substr(0, bm));
            std::vector<std::string> words;
            splitString(line.substr(bm + 4, semi - bm - 4), words);
            for (const std::string& w : words) expected.push_back(TextIO::stringToMove(pos, w));
        } catch (const ChessParseError& err) {
            std::cerr << "line " << lineNo << ": " << err.what() << "\n";
            return 1;
        }

        e.send("ucinewgame");
        e.send("position fen " + TextIO::toFEN(pos));
        e.send("isready");
        if (!e.waitFor("readyok", replyMs)) {
            std::cerr << "no readyok at line " << lineNo << "\n";
            return 1;
        }
        e.send("go movetime " + std::to_string(millis));
        std::string reply;
        if (!e.waitFor("bestmove ", reply, millis + replyMs)) {
            std::cerr << "no bestmove at line " << lineNo << "\n";
            return 1;
        }
        const std::string moveText = reply.substr(9, reply.find(' ', 9) - 9);
        const Move m = TextIO::uciStringToMove(moveText);
        bool ok = false;
        for (const Move& x : expected) ok |= !x.isEmpty() && x == m;
        solved += ok;
        total++;
        std::printf("%3d %-6s %d %3d/%3d\n", lineNo, moveText.c_str(), ok ? 1 : 0, solved, total);
        std::fflush(stdout);
        e.lines.clear();
    }
    e.send("quit");
    e.waitExit(10000);
    std::printf("solved %d/%d in %.1f s\n", solved, total, double(nowMs() - t0) / 1000.0);
    return 0;
}
