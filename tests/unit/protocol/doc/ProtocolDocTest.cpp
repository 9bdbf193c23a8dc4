// docs/PROTOCOL.md against the message catalogue (VQP::kMessages): every row's
// number, names, direction and when the server takes it from a client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/MessageCatalogue.h"

namespace {

// "authOk" -> "AUTH_OK": the message names the document uses.
std::string wireName(std::string_view logName) {
    // Every capital gets its own underscore, so a run of capitals is split: "aBC" becomes "A_B_C".
    // The casts are needed because isupper and toupper are undefined for negative char values.
    std::string out;
    for (char c : logName) {
        if (std::isupper(static_cast<unsigned char>(c))) out += '_';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string hexByte(int value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Works for 0 to 255 only, since value >> 4 indexes the sixteen digits. The digits are lower
    // case, and the result is compared as text, so the document must write 0xff and not 0xFF.
    return std::string("0x") + kDigits[value >> 4] + kDigits[value & 0xf];
}

std::string_view direction(VQP::Sender sender) {
    // With no default case, compilers can warn when a new sender is not handled. The "?" after the
    // switch then fails the comparison with the document's cell.
    switch (sender) {
        case VQP::Sender::client:
            return "C→S";
        case VQP::Sender::server:
            return "S→C";
        case VQP::Sender::both:
            return "both";
    }
    return "?";
}

std::string_view allowedFromClient(VQP::FromClient when) {
    switch (when) {
        case VQP::FromClient::never:
            // A message never taken from a client has an empty cell in the table.
            return "";
        case VQP::FromClient::anyTime:
            return "any time";
        case VQP::FromClient::beforeAuth:
            return "before auth";
        case VQP::FromClient::afterAuth:
            return "after auth";
    }
    return "?";
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" `");
    // Blank cells must leave here: with first at npos, the substr below would throw.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" `") - first + 1);
}

std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    // Skipping the leading bar avoids an empty first cell. "| `0x01` | X |" gives "0x01" and "X",
    // as nothing follows the last bar. The row must not be empty, which read() ensures.
    std::stringstream in(row.substr(1));
    std::string cell;
    while (std::getline(in, cell, '|')) out.push_back(trim(cell));
    return out;
}

struct Document {
    struct Row {
        std::string name;
        std::string logName;
        std::string direction;
        std::string allowedFromClient;
    };
    // The keys are the document's own text, so they match only in the form hexByte() produces.
    std::map<std::string, Row> catalogue;  // "0x01" -> its row
    std::vector<std::string> headings;     // every "### " line
};

// The rows of the table under "## ... Message catalogue", up to the next "## ".
Document read(std::istream& in) {
    Document doc;
    bool inCatalogue = false;
    for (std::string line; std::getline(in, line);) {
        // Each "## " line sets the flag anew, which ends the catalogue at the next section. "### "
        // lines do not match this prefix and leave the flag alone.
        if (line.starts_with("## ")) inCatalogue = line.find("Message catalogue") != line.npos;
        if (line.starts_with("### ")) doc.headings.push_back(line);
        if (!inCatalogue || !line.starts_with("|")) continue;
        const auto row = cells(line);
        // The 0x test drops the table's title row and the dashed line under it. A number listed
        // twice keeps its last row.
        if (row.size() >= 5 && row[0].starts_with("0x"))
            doc.catalogue[row[0]] = {row[1], row[2], row[3], row[4]};
    }
    return doc;
}

TEST(ProtocolDoc, EveryMessageTypeHasACatalogueRowAndASection) {
    std::ifstream file(VELQOR_PROTOCOL_DOC);
    ASSERT_TRUE(file) << "cannot read " << VELQOR_PROTOCOL_DOC;
    const Document doc = read(file);
    // Stops here with one clear message, where a renamed heading would otherwise report every
    // message as missing.
    ASSERT_FALSE(doc.catalogue.empty()) << "no \"Message catalogue\" table in the document";

    // First direction: each message in the code must be in the document. The loop below checks the
    // reverse, so neither side can gain an entry alone.
    for (const VQP::MessageInfo& message : VQP::kMessages) {
        const std::string number = hexByte(static_cast<uint8_t>(message.type));
        const std::string name = wireName(message.name);
        const auto row = doc.catalogue.find(number);
        if (row == doc.catalogue.end()) {
            ADD_FAILURE() << "no catalogue row for " << number << " " << name;
            // There is no row to compare, but the remaining messages are still checked, so one run
            // lists all the gaps.
            continue;
        }
        EXPECT_EQ(row->second.name, name) << number;
        EXPECT_EQ(row->second.logName, message.name) << number;
        EXPECT_EQ(row->second.direction, direction(message.sender)) << number;
        EXPECT_EQ(row->second.allowedFromClient, allowedFromClient(message.fromClient)) << number;
        // The heading must match in full, for example "### PONG (0x31)".
        const std::string heading = "### " + name + " (" + number + ")";
        const bool hasSection =
            std::find(doc.headings.begin(), doc.headings.end(), heading) != doc.headings.end();
        EXPECT_TRUE(hasSection) << "no section \"" << heading << "\"";
    }
    for (const auto& [number, row] : doc.catalogue) {
        const int raw = std::stoi(number, nullptr, 16);
        // The range check comes first because the cast would wrap: 0x101 would become 0x01 and
        // could pass as a known type.
        EXPECT_TRUE(raw <= 0xff && VQP::messageInfo(static_cast<uint8_t>(raw)))
            << "catalogue row " << number << " names a type the protocol does not have";
    }
}

}  // namespace
