/*
 * Fills the function table with the real Gaviota probing calls and makes it the default library.
 */
#include "gaviotaLibrary.hpp"

#include <gtb-probe.h>

namespace {
GaviotaLibrary makeSystemLibrary() {
    GaviotaLibrary lib;
    lib.pathsInit = tbpaths_init;
    lib.pathsAdd = tbpaths_add;
    lib.pathsDone = tbpaths_done;
    lib.init = tb_init;
    lib.restart = tb_restart;
    lib.cacheInit = tbcache_init;
    lib.cacheRestart = tbcache_restart;
    lib.availability = tb_availability;
    lib.probeDTM = tb_probe_hard;
    lib.probeWDL = tb_probe_WDL_hard;
    return lib;
}
} // namespace

GaviotaLibrary& GaviotaLibrary::system() {
    // Built on the first call, so the pointer initialised below gets a complete table that lasts
    // until the program ends.
    static GaviotaLibrary lib = makeSystemLibrary();
    return lib;
}

GaviotaLibrary* gaviotaLibrary = &GaviotaLibrary::system();
