#include "platform/pulse/PulseSpeakerRouting.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "base/Log.h"
#include "base/Paths.h"
#include "platform/pulse/PulseSync.h"

namespace {

// The null sink capture records while the speakers are silent; float at the
// capture's own rate, so recording it needs no conversion.
std::string silentSinkArguments() {
    return std::string("sink_name=") + PulseSpeakerRouting::kSilentSink +
           " rate=48000 channels=2 format=float32le"
           " sink_properties=device.description=Velqor_silence";
}

// Whether `m` is a silent sink of ours (loaded with the arguments above).
bool isSilentSinkModule(const PulseSync::Module& m) {
    if (m.name != "module-null-sink") return false;
    std::istringstream words(m.argument);
    std::string word;
    std::string wanted = std::string("sink_name=") + PulseSpeakerRouting::kSilentSink;
    while (words >> word) {
        if (word == wanted) return true;
    }
    return false;
}

const PulseSync::Sink* findSink(const std::vector<PulseSync::Sink>& sinks,
                                const std::string& name) {
    auto it = std::find_if(sinks.begin(), sinks.end(), [&](auto& s) { return s.name == name; });
    return it == sinks.end() ? nullptr : &*it;
}

const PulseSync::Sink* findSink(const std::vector<PulseSync::Sink>& sinks, uint32_t index) {
    auto it = std::find_if(sinks.begin(), sinks.end(), [&](auto& s) { return s.index == index; });
    return it == sinks.end() ? nullptr : &*it;
}

}  // namespace

PulseSpeakerRouting::PulseSpeakerRouting(std::string statePath, std::string server,
                                         std::chrono::milliseconds timeout)
    : statePath_(std::move(statePath)), server_(std::move(server)), timeout_(timeout) {}

std::string PulseSpeakerRouting::defaultStatePath() {
    return Paths::supportDirectory() + "/audio-routing.state";
}

bool PulseSpeakerRouting::connect(PulseSync& pulse, bool logFailure) {
    auto connected = pulse.connect();
    if (connected) return true;
    if (logFailure) vqLog("audio routing: no sound server: " + connected.error());
    return false;
}

SpeakerRouting::AwayResult PulseSpeakerRouting::routeAway() {
    PulseSync pulse(server_, timeout_);
    // No server or no default output: the caller reports it.
    if (!connect(pulse, false)) return {Outcome::noServer, 0};
    auto current = pulse.defaultSinkName();
    if (!current || current->empty()) return {Outcome::noOutput, 0};
    if (*current == kSilentSink) {
        vqLog(std::string("audio routing: the default output is already ") + kSilentSink);
        return {Outcome::failed, 0};
    }

    // Where everything plays now, read before the silent sink can attract any stream.
    auto sinks = pulse.sinks();
    uint32_t previouslyMuted = 0;
    RoutingState state{*current, {}};
    if (sinks) {
        if (const auto* real = findSink(*sinks, *current)) previouslyMuted = real->muted ? 1 : 0;
        if (auto inputs = pulse.sinkInputs()) {
            for (const auto& input : *inputs) {
                if (const auto* sink = findSink(*sinks, input.sink)) {
                    state.streamSinks[input.index] = sink->name;
                }
            }
        }
    }
    // Saved before anything changes, so a crash at any later point can be undone.
    if (auto saved = RoutingStateFile::write(statePath_, state); !saved) {
        vqLog("audio routing: state not saved: " + saved.error());
    }

    auto module = pulse.loadModule("module-null-sink", silentSinkArguments());
    if (!module) {
        vqLog("audio routing: " + module.error());
        RoutingStateFile::remove(statePath_);
        return {Outcome::failed, previouslyMuted};
    }
    if (auto madeDefault = pulse.setDefaultSink(kSilentSink); !madeDefault) {
        vqLog("audio routing: " + madeDefault.error());
        // Best effort: the routing has failed and says so; a failed clean-up
        // adds nothing the caller could act on.
        (void)pulse.unloadModule(*module);
        RoutingStateFile::remove(statePath_);
        return {Outcome::failed, previouslyMuted};
    }
    routed_ = state;
    moveEverything(pulse, *current, kSilentSink, {});
    return {Outcome::done, previouslyMuted};
}

SpeakerRouting::Outcome PulseSpeakerRouting::routeBack() {
    PulseSync pulse(server_, timeout_);
    if (!connect(pulse, false)) return Outcome::noServer;
    RoutingState state = routed_ ? *routed_ : RoutingState{};
    routed_.reset();
    undo(pulse, state);
    auto after = pulse.defaultSinkName();
    return after && !after->empty() ? Outcome::done : Outcome::noOutput;
}

void PulseSpeakerRouting::recoverAfterCrash() {
    struct stat st;
    if (::stat(statePath_.c_str(), &st) != 0) return;  // nothing was left behind
    PulseSync pulse(server_, timeout_);
    // Without a server the routing is gone with it; the file stays for the next start.
    if (!connect(pulse, true)) return;
    RoutingState state = RoutingStateFile::read(statePath_).value_or(RoutingState{});
    if (undo(pulse, state)) vqLog("audio routing: undid the routing left by an earlier run");
}

bool PulseSpeakerRouting::undo(PulseSync& pulse, const RoutingState& state) {
    auto sinks = pulse.sinks();
    auto current = pulse.defaultSinkName();
    if (!sinks || !current) {
        // Of two failures, the later one's reason.
        vqLog("audio routing: cannot undo: " + (current ? sinks.error() : current.error()));
        return false;  // the state file stays for the next start
    }
    auto usable = [&](const std::string& name) {
        return !name.empty() && name != kSilentSink && findSink(*sinks, name);
    };

    // Back to the remembered output unless the user chose another one meanwhile;
    // if it has gone, to any other output.
    std::string target;
    if (usable(*current)) {
        target = *current;
    } else if (usable(state.defaultSink)) {
        target = state.defaultSink;
    } else {
        for (const auto& s : *sinks) {
            if (s.name != kSilentSink) {
                target = s.name;
                break;
            }
        }
    }
    bool complete = true;
    // The default first: streams that follow the default go back by themselves.
    if (!target.empty() && target != *current) {
        if (auto madeDefault = pulse.setDefaultSink(target); !madeDefault) {
            vqLog("audio routing: " + madeDefault.error());
            complete = false;
        }
    }
    if (!target.empty() && findSink(*sinks, std::string(kSilentSink))) {
        complete = moveEverything(pulse, kSilentSink, target, state.streamSinks) && complete;
    }

    if (auto modules = pulse.modules()) {
        for (const auto& m : *modules) {
            if (!isSilentSinkModule(m)) continue;
            if (auto unloaded = pulse.unloadModule(m.index); !unloaded) {
                vqLog("audio routing: " + unloaded.error());
                complete = false;
            }
        }
    } else {
        vqLog("audio routing: " + modules.error());
        complete = false;
    }
    // Kept while the silent sink may still stand, so the next start tries again.
    if (complete && !RoutingStateFile::remove(statePath_)) {
        vqLog("audio routing: cannot remove " + statePath_);
    }
    return complete;
}

bool PulseSpeakerRouting::moveEverything(PulseSync& pulse, const std::string& from,
                                         const std::string& to,
                                         const std::map<uint32_t, std::string>& homes) {
    auto sinks = pulse.sinks();
    if (!sinks) {
        vqLog("audio routing: " + sinks.error());
        return false;
    }
    auto inputs = pulse.sinkInputs();
    if (!inputs) {
        vqLog("audio routing: " + inputs.error());
        return false;
    }
    auto outputs = pulse.sourceOutputs();
    if (!outputs) {
        vqLog("audio routing: " + outputs.error());
        return false;
    }
    const PulseSync::Sink* source = findSink(*sinks, from);
    const PulseSync::Sink* dest = findSink(*sinks, to);
    if (!source || !dest) {
        vqLog("audio routing: output gone: " + (source ? to : from));
        return false;
    }
    const bool away = to == kSilentSink;
    bool ok = true;
    auto check = [&](const Expected<void>& moved) {
        // A stream that ended meanwhile cannot move; only a live one is worth a line.
        if (!moved && !pulse.lastFailureWasMissingEntity()) {
            vqLog("audio routing: " + moved.error());
            ok = false;
        }
    };
    for (const auto& input : *inputs) {
        if (away) {
            // Every stream falls silent, whichever output it used.
            if (input.sink != dest->index) check(pulse.moveSinkInput(input.index, to));
            continue;
        }
        // Back to the output it came from while that exists, else to `to`.
        auto home = homes.find(input.index);
        const PulseSync::Sink* homeSink = nullptr;
        if (home != homes.end() && home->second != kSilentSink) {
            homeSink = findSink(*sinks, home->second);
        }
        if (input.sink == source->index) {
            check(pulse.moveSinkInput(input.index, homeSink ? homeSink->name : to));
        } else if (input.sink == dest->index && homeSink && homeSink != dest) {
            // It followed the default back onto `to` by itself, but came from elsewhere.
            check(pulse.moveSinkInput(input.index, homeSink->name));
        }
    }
    // Whoever records the desktop's sound keeps recording it.
    for (const auto& output : *outputs) {
        if (output.source == source->monitorIndex) {
            check(pulse.moveSourceOutput(output.index, dest->monitor));
        }
    }
    // A null sink that nobody asked for low latency renders two seconds ahead
    // and ignores newcomers until then; restarting it makes it start over at the
    // latency its new clients ask for.
    if (dest->driver.find("module-null-sink") != std::string::npos) {
        auto restarted = pulse.suspendSink(to, true);
        if (restarted) restarted = pulse.suspendSink(to, false);
        if (!restarted) vqLog("audio routing: " + restarted.error());
    }
    return ok;
}
