// The positions of the search benchmarks, shared by the in-process and the UCI driver.
#pragma once

inline const char* const benchPositions[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r1bq1rk1/pp2bppp/2n1pn2/2pp4/3P4/2PBPN2/PP1N1PPP/R1BQ1RK1 w - - 0 8",
    "rnbqkb1r/pp1p1ppp/4pn2/2p5/2PP4/5N2/PP2PPPP/RNBQKB1R w KQkq - 0 4",
    "r2q1rk1/ppp2ppp/2n1bn2/2b1p3/3pP3/3P1NPP/PPP1NPB1/R1BQ1RK1 b - - 0 9",
    "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19",
    "r3r1k1/2p2ppp/p1p1bn2/8/1q2P3/2NPQN2/PPP3PP/R4RK1 b - - 2 15",
    "6k1/6p1/6Pp/ppp5/3pn2P/1P3K2/1PP2P2/8 b - - 0 1",
    "3r1k2/4npp1/1ppr3p/p6P/P2PPPP1/1NR5/5K2/2R5 w - - 0 1",
};

/** Five- and six-men endings whose captures lead into the smaller tablebases. */
inline const char* const endgamePositions[] = {
    "8/8/4k3/8/2R5/4K3/4P3/3r4 w - - 0 1", "8/5k2/8/3P4/8/2K5/1B6/6n1 w - - 0 1",
    "8/8/1k6/3p4/2PK4/8/5p2/8 w - - 0 1",  "8/8/8/5k2/8/2R1K3/2P5/1r3b2 w - - 0 1",
    "6k1/5pp1/8/8/8/8/5PP1/6K1 w - - 0 1", "8/8/3k4/8/1R6/4K3/2B3p1/6r1 w - - 0 1",
    "4k3/8/8/8/3Q4/8/4K1p1/6q1 w - - 0 1", "8/2k5/8/2NB4/8/4K3/8/6b1 w - - 0 1",
};
