#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/Expected.h"

// What is needed to undo a speaker routing: the output that was the default
// and the output each stream played on. Kept in a file while the routing
// stands, so the next start can undo it after a crash.
struct RoutingState {
    std::string defaultSink;
    std::map<uint32_t, std::string> streamSinks;  // sink-input index -> sink name

    bool operator==(const RoutingState&) const = default;
};

namespace RoutingStateFile {

// Writes atomically (temporary file, fsync, rename), mode 0600; creates the
// folder with mode 0700 when missing.
Expected<void> write(const std::string& path, const RoutingState& state);

// Nothing when the file is missing or not a state file.
std::optional<RoutingState> read(const std::string& path);

// True when the file is gone afterwards (also when it never existed).
bool remove(const std::string& path);

}  // namespace RoutingStateFile
