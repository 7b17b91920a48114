// Search-tree logging. The searches of these deliverables record nothing: they hold the writer
// below, which offers the writer's operations and does nothing.
#pragma once

#include <string>

#include "position.hpp"

class TreeLoggerWriterDummy {
public:
    void open(const std::string& /*fileName*/, int /*threadNo*/) {}
    bool isOpened() const { return false; }
    /** Writes nothing; the position's index is 0. */
    void writePosition(const Position& /*pos*/) {}
    void close() {}
};
