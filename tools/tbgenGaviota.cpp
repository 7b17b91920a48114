// Compares every position of a generated table with the Gaviota tables of Debian's gaviotatb
// in /usr/share/gaviotatb/gtb4 (3 men), probed through the library as a black box.
//   tbgenGaviota MATERIAL
#include "tbgenTables.hpp"
#include "textio.hpp"

#if ORVANE_TB_PEER
#include <gtb-probe.h>

namespace {

int gaviota(const TBGen<VectorStorage>& gen, const PieceCount& pc) {
    const char** paths = tbpaths_init();
    paths = tbpaths_add(paths, "/usr/share/gaviotatb/gtb4");
    tb_init(0, tb_CP4, paths);
    tbcache_init(32 * 1048576, 96);
    long errors = 0, checked = 0;
    forEachPosition(gen, pc, [&](int v, Position& pos) {
        unsigned ws[17], bs[17];
        unsigned char wp[17], bp[17];
        int nw = 0, nb = 0;
        static const unsigned char code[PIECE_CODES] = {0, 6, 5, 4, 3, 2, 1, 6, 5, 4, 3, 2, 1};
        for (int sq = 0; sq < 64; sq++) {
            const int p = pos.getPiece(sq);
            if (p == EMPTY) continue;
            if (Piece::isWhite(p)) {
                ws[nw] = unsigned(sq);
                wp[nw++] = code[p];
            } else {
                bs[nb] = unsigned(sq);
                bp[nb++] = code[p];
            }
        }
        ws[nw] = bs[nb] = tb_NOSQUARE;
        wp[nw] = bp[nb] = tb_NOPIECE;
        unsigned info = 0, plies = 0;
        checked++;
        const unsigned stm = pos.whiteToMove ? tb_WHITE_TO_MOVE : tb_BLACK_TO_MOVE;
        if (!tb_probe_hard(stm, tb_NOSQUARE, tb_NOCASTLE, ws, bs, wp, bp, &info, &plies)) {
            if (errors++ < 20) std::cout << "gaviota failed: " << TextIO::toFEN(pos) << '\n';
            return;
        }
        int expected = 0; // plies from the side to move's view
        if (info == tb_WMATE) expected = pos.whiteToMove ? int(plies) : -int(plies);
        if (info == tb_BMATE) expected = pos.whiteToMove ? -int(plies) : int(plies);
        if (pliesOf(v) != expected && errors++ < 20)
            std::cout << "value " << pliesOf(v) << " gaviota " << expected << ": "
                      << TextIO::toFEN(pos) << '\n';
    });
    tbcache_done();
    tb_done();
    tbpaths_done(paths);
    std::cout << "gaviota: " << checked << " positions, " << errors << " differences" << std::endl;
    return errors == 0 ? 0 : 1;
}

} // namespace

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
    return gaviota(gen, pc);
}

#else

int main() {
    std::cerr << "built without libgaviotatb\n";
    return 2;
}

#endif
