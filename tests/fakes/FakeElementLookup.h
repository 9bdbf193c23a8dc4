#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "input/ElementLookup.h"
#include "input/MainDisplay.h"

// An accessibility service the test scripts: one element (or a failure) for
// every point, and a record of the points asked about. Thread-safe.
class FakeElementLookup : public ElementLookup {
public:
    // Every later lookup gives `element`; nothing makes every lookup fail.
    void set(std::optional<Element> element) {
        std::lock_guard lock(mutex_);
        element_ = std::move(element);
    }
    static Element withRole(std::string role) { return {std::move(role), std::nullopt}; }
    static Element withSubrole(std::string subrole) { return {std::nullopt, std::move(subrole)}; }

    std::optional<Element> elementAt(float x, float y) override {
        std::lock_guard lock(mutex_);
        points_.emplace_back(x, y);
        return element_;
    }

    std::vector<std::pair<float, float>> points() const {
        std::lock_guard lock(mutex_);
        return points_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Element> element_;
    std::vector<std::pair<float, float>> points_;
};

class FakeMainDisplay : public MainDisplay {
public:
    FakeMainDisplay(double width, double height) : size_{width, height} {}
    Area area() override { return size_; }

private:
    Area size_;
};
