// Compares the distance to mate of every position of a generated table with the Gaviota tables
// of Debian's gaviotatb in /usr/share/gaviotatb/gtb4 (3 men), read through the engine's Gaviota
// adapter.
//   tbgenGaviota MATERIAL
#include "tbgenTables.hpp"
#include "tbprobe.hpp"
#include "textio.hpp"

int main(int argc, char* argv[]) {
    PieceCount pc;
    if (argc < 2 || !parseMaterial(argv[1], pc)) {
        std::cerr << "usage: tbgenGaviota MATERIAL\n";
        return 2;
    }
    VectorStorage storage;
    TBGen<VectorStorage> gen(pc, storage);
    double t = 0;
    if (!generateAll(gen, argv[1], false, t)) return 1;

    TBProbe::gaviotaInit("/usr/share/gaviotatb/gtb4", 32, 96);
    if (TBProbe::gaviotaMaxPieces < pc.nPieces()) {
        std::cout << "no Gaviota tables of " << pc.nPieces() << " men" << std::endl;
        return 1;
    }
    long errors = 0, checked = 0;
    forEachPosition(gen, pc, [&](int, Position& pos) {
        int ours = 0, theirs = 0;
        checked++;
        if (!gen.probeDTM(pos, 0, ours) || !TBProbe::gaviotaProbeDTM(pos, 0, theirs)) {
            if (errors++ < 20) std::cout << "no answer: " << TextIO::toFEN(pos) << '\n';
            return;
        }
        if (ours != theirs && errors++ < 20)
            std::cout << "score " << ours << " gaviota " << theirs << ": " << TextIO::toFEN(pos)
                      << '\n';
    });
    std::cout << "gaviota: " << checked << " positions, " << errors << " differences" << std::endl;
    return errors == 0 ? 0 : 1;
}
