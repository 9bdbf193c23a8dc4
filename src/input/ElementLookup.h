#pragma once

#include <optional>
#include <string>

// The user-interface element at a point of the main display, as far as the
// desktop's accessibility service can tell. Implemented by a platform adapter;
// faked in tests. Called on a session queue; may block briefly.
class ElementLookup {
public:
    // Role and subrole in the names the cursor rules use ("AXTextField",
    // "AXButton", "AXCloseButton", ...); a missing or non-text attribute is empty.
    struct Element {
        std::optional<std::string> role;
        std::optional<std::string> subrole;
    };

    virtual ~ElementLookup() = default;

    // The element at (x, y) in display units, relative to the main display's
    // top-left corner (the adapter adds the display's origin). Nothing when the
    // lookup fails, is refused or finds no element.
    virtual std::optional<Element> elementAt(float x, float y) = 0;
};
