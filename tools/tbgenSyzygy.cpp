// Compares the win/draw/loss of every position of a generated table with the Syzygy tables in
// ../shared/data/syzygy, probed through Debian's fathom library as a black box. A Syzygy win
// or loss spoiled by the 50-move rule counts as a win or loss.
//   tbgenSyzygy MATERIAL
#include "fathomPeer.hpp"
#include "tbgenTables.hpp"
#include "textio.hpp"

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

    const std::string path = std::string(ORVANE_SHARED_DIR) + "/data/syzygy";
    if (!tb_init(path.c_str()) || int(TB_LARGEST) < pc.nPieces()) {
        std::cout << "no Syzygy tables of " << pc.nPieces() << " men in " << path << std::endl;
        return 1;
    }
    long errors = 0, checked = 0;
    forEachPosition(gen, pc, [&](int v, Position& pos) {
        int wdl = 0;
        checked++;
        if (!FathomPeer::wdl(FathomPeer::boards(pos), wdl)) {
            if (errors++ < 20) std::cout << "syzygy failed: " << TextIO::toFEN(pos) << '\n';
            return;
        }
        const int theirs = wdl > 0 ? 1 : wdl < 0 ? -1 : 0;
        const int p = pliesOf(v);
        const int ours = p > 0 ? 1 : (p < 0 || v == 63) ? -1 : 0;
        if (ours != theirs && errors++ < 20)
            std::cout << "result " << ours << " syzygy " << theirs << ": " << TextIO::toFEN(pos)
                      << '\n';
    });
    std::cout << "syzygy: " << checked << " positions, " << errors << " differences" << std::endl;
    return errors == 0 ? 0 : 1;
}
