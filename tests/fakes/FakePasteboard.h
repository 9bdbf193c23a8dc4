#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "services/Pasteboard.h"

// A clipboard in memory. An image "decodes" when its data starts with "IMG";
// setting one stores its bytes as the PNG. Records what was placed. Reads
// are answered at once, or held for the test to answer (holdReads).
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
    void readText(TextDone done) override {
        answerOrHold([this, done](bool answered) {
            Read<std::string> read{std::nullopt, !answered};
            if (answered) read.data = locked(text);
            done(std::move(read));
        });
    }
    void readImage(ImageType type, ImageDone done) override {
        answerOrHold([this, type, done](bool answered) {
            Read<VQP::Bytes> read{std::nullopt, !answered};
            if (answered) read.data = locked(type == ImageType::png ? png : tiff);
            done(std::move(read));
        });
    }

    // With holdReads, a read waits in `held` until the test answers it from
    // what the clipboard holds then, or lets its owner stay silent.
    void finishHeld(bool answered) {
        auto next = std::move(held.front());
        held.pop_front();
        next(answered);
    }

    std::mutex mutex;
    std::optional<std::string> text;
    std::optional<VQP::Bytes> png, tiff;
    int sets = 0;
    bool holdReads = false;
    std::deque<std::function<void(bool answered)>> held;

private:
    void answerOrHold(std::function<void(bool answered)> answer) {
        if (holdReads) {
            held.push_back(std::move(answer));
        } else {
            answer(true);
        }
    }
    template <typename T>
    T locked(const T& value) {
        std::lock_guard lock(mutex);
        return value;
    }
};
