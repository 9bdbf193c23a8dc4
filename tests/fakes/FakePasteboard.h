#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "services/Pasteboard.h"

// A clipboard in memory. An image "decodes" when its data starts with "IMG";
// setting one stores its bytes as the PNG. Records what was placed.
class FakePasteboard : public Pasteboard {
public:
    struct Decoded : Image {
        VQP::Bytes data;
    };

    std::shared_ptr<const Image> decodeImage(VQP::ByteView data) override {
        if (data.size() < 3 || data[0] != 'I' || data[1] != 'M' || data[2] != 'G') return nullptr;
        auto image = std::make_shared<Decoded>();
        image->data.assign(data.begin(), data.end());
        return image;
    }
    void setText(const std::string& utf8) override {
        std::lock_guard lock(mutex);
        text = utf8;
        png.reset();
        tiff.reset();
        ++sets;
    }
    void setImage(std::shared_ptr<const Image> image) override {
        std::lock_guard lock(mutex);
        text.reset();
        png = static_cast<const Decoded&>(*image).data;
        tiff.reset();
        ++sets;
    }
    std::optional<std::string> readText() override {
        // A platform that waits for another application runs the main loop meanwhile.
        if (auto nested = std::exchange(duringRead, nullptr)) nested();
        std::lock_guard lock(mutex);
        return text;
    }
    std::optional<VQP::Bytes> readImage(ImageType type) override {
        std::lock_guard lock(mutex);
        return type == ImageType::png ? png : tiff;
    }

    std::mutex mutex;
    std::optional<std::string> text;
    std::optional<VQP::Bytes> png, tiff;
    int sets = 0;
    std::function<void()> duringRead;  // run once inside the next readText
};
