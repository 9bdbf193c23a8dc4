#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Expected.h"

struct pa_mainloop;
struct pa_context;
struct pa_operation;

// A short-lived, blocking connection to the sound server for a few commands in
// a row (the speaker routing). Every call waits at most `timeout` for its
// answer, so a hung server cannot hang the caller. Not thread-safe: one user.
class PulseSync {
public:
    struct Sink {
        uint32_t index = 0;
        std::string name;
        std::string monitor;  // its monitor source
        uint32_t monitorIndex = 0;
        bool muted = false;
        std::string driver;  // "module-null-sink.c" for a null sink
    };
    struct SinkInput {
        uint32_t index = 0;
        uint32_t sink = 0;  // index of the sink it plays on
    };
    struct SourceOutput {
        uint32_t index = 0;
        uint32_t source = 0;  // index of the source it records
    };
    struct Module {
        uint32_t index = 0;
        std::string name;
        std::string argument;
    };

    // `server` empty: the default server (PULSE_SERVER, client.conf, runtime dir).
    // Never starts a sound server of its own.
    explicit PulseSync(std::string server = {},
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    ~PulseSync();
    PulseSync(const PulseSync&) = delete;
    PulseSync& operator=(const PulseSync&) = delete;

    // Fails when there is no server to talk to.
    Expected<void> connect();

    // Each call fails with what was asked and the server's reason.
    Expected<std::string> defaultSinkName();  // "" when the server has none
    Expected<std::vector<Sink>> sinks();
    Expected<std::vector<SinkInput>> sinkInputs();
    Expected<std::vector<SourceOutput>> sourceOutputs();
    Expected<std::vector<Module>> modules();
    Expected<uint32_t> loadModule(const std::string& name, const std::string& argument);
    Expected<void> unloadModule(uint32_t index);
    Expected<void> setDefaultSink(const std::string& name);
    Expected<void> moveSinkInput(uint32_t index, const std::string& sinkName);
    Expected<void> moveSourceOutput(uint32_t index, const std::string& sourceName);
    Expected<void> suspendSink(const std::string& name, bool suspend);

    // The last failure was about something that no longer exists (a stream
    // that ended between listing and moving it).
    bool lastFailureWasMissingEntity() const { return missingEntity_; }

private:
    // Runs the loop until `done` is set or the time is up; then drops `op`.
    bool wait(pa_operation* op, const bool& done);
    // `what`, with the context's reason when it has one.
    Failure fail(const std::string& what);
    // Asks for a list through `start` (a pa_context_get_*_info_list call) and
    // converts each entry; fails with `what` and the reason.
    template <class Item, class Info>
    Expected<std::vector<Item>> list(
        pa_operation* (*start)(pa_context*, void (*)(pa_context*, const Info*, int, void*), void*),
        Item (*convert)(const Info&), const char* what);

    std::string server_;
    std::chrono::milliseconds timeout_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool missingEntity_ = false;
};
