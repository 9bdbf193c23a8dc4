/*
 * Reads two kernel views of the network interfaces: the IPv4 route table as text and the directory
 * of interface entries. The route text goes through a pure parser that picks one interface name,
 * so the rule can be run on any string, while the directory scan collects names into a set. Both
 * readers turn a failure into an empty result, so the caller gets a usable struct either way.
 */
#include "platform/linux/InterfaceFacts.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "base/Log.h"

namespace {

// Fields of a /proc/net/route line: Iface, Destination, Gateway, Flags, RefCnt,
// Use, Metric, ...
constexpr size_t kIfaceField = 0;
constexpr size_t kDestinationField = 1;
constexpr size_t kMetricField = 6;

std::vector<std::string_view> fields(std::string_view line) {
    // The views point into `line`, so they last as long as its text. Runs of blanks count as one
    // separator: "eth0  0 7" yields three fields.
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(start, end - start));
        pos = end;
    }
    return out;
}

std::optional<std::string> readDefaultRouteInterface(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        vqLog("cannot read the route table " + path + " — no default-route interface preferred");
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return defaultRouteInterface(text.str());
}

std::set<std::string> readPhysicalInterfaces(const std::string& classNetDir) {
    namespace fs = std::filesystem;
    std::set<std::string> physical;
    std::error_code error;
    fs::directory_iterator it(classNetDir, error);
    if (error) {
        vqLog("cannot list " + classNetDir + ": " + error.message() +
              " — no interface counts as physical");
        return physical;
    }
    // A failed increment sets `error` and ends the scan; names gathered until then are kept.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code ignored;  // a vanished interface is simply not physical
        if (fs::exists(it->path() / "device", ignored)) {
            physical.insert(it->path().filename().string());
        }
    }
    return physical;
}

}  // namespace

std::optional<std::string> defaultRouteInterface(std::string_view routeTable) {
    std::optional<std::string> chosen;
    unsigned long lowestMetric = std::numeric_limits<unsigned long>::max();
    bool header = true;
    while (!routeTable.empty()) {
        size_t end = routeTable.find('\n');
        std::string_view line = routeTable.substr(0, end);
        routeTable =
            end == std::string_view::npos ? std::string_view{} : routeTable.substr(end + 1);
        if (std::exchange(header, false)) continue;
        auto f = fields(line);
        // The metric sits at index 6, so a usable line has at least seven fields; shorter ones,
        // blank lines included, are skipped before an index is read.
        if (f.size() <= kMetricField || f[kDestinationField] != "00000000") continue;
        unsigned long metric = 0;
        const auto& text = f[kMetricField];
        if (std::from_chars(text.data(), text.data() + text.size(), metric).ec != std::errc{}) {
            continue;
        }
        // Strictly less keeps the first line on a tie: metrics 600, 100, 100 choose the second.
        // Testing `chosen` lets in a line whose metric equals the starting maximum.
        if (!chosen || metric < lowestMetric) {
            chosen = std::string(f[kIfaceField]);
            lowestMetric = metric;
        }
    }
    return chosen;
}

InterfaceFacts readInterfaceFacts(const InterfaceFactSources& sources) {
    return {readDefaultRouteInterface(sources.routeTable),
            readPhysicalInterfaces(sources.classNetDir)};
}
