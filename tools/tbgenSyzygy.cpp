// Compares the win/draw/loss of every position of a generated table with the Syzygy tables
// in ../shared/data/syzygy, probed through Debian's libfathom as a black box. A Syzygy win or
// loss spoiled by the 50-move rule counts as a win or loss.
//   tbgenSyzygy MATERIAL
#include "tbgenTables.hpp"
#include "textio.hpp"

#if ORVANE_TB_PEER
#include <tbprobe.h>

namespace {

int syzygy(const TBGen<VectorStorage>& gen, const PieceCount& pc) {
    const std::string path = std::string(ORVANE_SHARED_DIR) + "/data/syzygy";
    if (!tb_init(path.c_str()) || TB_LARGEST == 0) {
        std::cout << "no Syzygy tables in " << path << std::endl;
        return 1;
    }
    long errors = 0, checked = 0;
    forEachPosition(gen, pc, [&](int v, Position& pos) {
        auto bb = [&](int w, int b) { return pos.pieceTypeBB(w) | pos.pieceTypeBB(b); };
        const unsigned r =
            tb_probe_wdl(pos.whitePieces, pos.blackPieces, bb(WHITE_KING, BLACK_KING),
                         bb(WHITE_QUEEN, BLACK_QUEEN), bb(WHITE_ROOK, BLACK_ROOK),
                         bb(WHITE_BISHOP, BLACK_BISHOP), bb(WHITE_KNIGHT, BLACK_KNIGHT), 0, 0, 0, 0,
                         pos.whiteToMove);
        checked++;
        if (r == TB_RESULT_FAILED) {
            if (errors++ < 20) std::cout << "syzygy failed: " << TextIO::toFEN(pos) << '\n';
            return;
        }
        const int wdl = r == TB_WIN || r == TB_CURSED_WIN      ? 1
                        : r == TB_LOSS || r == TB_BLESSED_LOSS ? -1
                                                               : 0;
        const int p = pliesOf(v);
        const int ours = p > 0 ? 1 : p < 0 || v == 63 ? -1 : 0;
        if (ours != wdl && errors++ < 20)
            std::cout << "value " << ours << " syzygy " << wdl << ": " << TextIO::toFEN(pos)
                      << '\n';
    });
    std::cout << "syzygy: " << checked << " positions, " << errors << " differences" << std::endl;
    return errors == 0 ? 0 : 1;
}
} // namespace

int main(int argc, char* argv[]) {
    PieceCount pc;
    if (argc < 2 || !parseMaterial(argv[1], pc)) {
        std::cerr << "usage: tbgenSyzygy MATERIAL\n";
        return 2;
    }
    VectorStorage storage;
    TBGen<VectorStorage> gen(pc, storage);
    double t = 0;
    if (!generateAll(gen, argv[1], false, t)) return 1;
    return syzygy(gen, pc);
}

#else

int main() {
    std::cerr << "built without libfathom\n";
    return 2;
}

#endif
