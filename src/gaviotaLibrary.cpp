#include "gaviotaLibrary.hpp"

#include <unistd.h>

#include <cstdlib>
#include <gtb-probe.h>
#include <utility>

static_assert(GaviotaLibrary::maxPathLength == tb_MAXPATHLEN, "the library's path limit");

TableLinkFolder::TableLinkFolder(TableLinkFolder&& other) noexcept
    : dir(std::move(other.dir)), links(std::move(other.links)) {
    other.dir.clear();
    other.links.clear();
}

TableLinkFolder& TableLinkFolder::operator=(TableLinkFolder&& other) noexcept {
    if (this != &other) {
        remove();
        dir = std::move(other.dir);
        links = std::move(other.links);
        other.dir.clear();
        other.links.clear();
    }
    return *this;
}

TableLinkFolder::~TableLinkFolder() {
    remove();
}

std::string TableLinkFolder::parentDir = "/tmp";

bool TableLinkFolder::create() {
    remove();
    std::string name = parentDir + "/orvaneGaviotaXXXXXX";
    if (!::mkdtemp(&name[0])) return false;
    dir = name;
    return true;
}

bool TableLinkFolder::addLink(const std::string& name, const std::string& target) {
    const std::string link = dir + "/" + name;
    if (dir.empty() || ::symlink(target.c_str(), link.c_str()) != 0) return false;
    links.push_back(link);
    return true;
}

void TableLinkFolder::remove() {
    for (const std::string& link : links) ::unlink(link.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
    links.clear();
    dir.clear();
}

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
    static GaviotaLibrary lib = makeSystemLibrary();
    return lib;
}

GaviotaLibrary* gaviotaLibrary = &GaviotaLibrary::system();
