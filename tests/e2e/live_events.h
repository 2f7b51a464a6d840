// What a live chain told its engine (LiveOptions::onEvent), kept for a test
// to look at from its own thread.
#pragma once

#include "client/detail/live_chain.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing_support {

// Appends each event to one list under a mutex and hands readers copies made under that same
// mutex, so a test can poll while events still arrive.
struct EventLog {
    std::mutex mutex;
    std::vector<std::pair<client::LiveEvent::Kind, std::string>> told;

    void listen(client::LiveOptions& options)
    {
        // Replaces a handler set earlier. It holds a bare pointer to this log, which must outlive
        // whatever can still call it.
        options.onEvent = [this](const client::LiveEvent& event) {
            const std::lock_guard<std::mutex> lock(mutex);
            told.emplace_back(event.kind, event.text);
        };
    }
    std::vector<client::LiveEvent::Kind> kinds()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        std::vector<client::LiveEvent::Kind> all;
        for (const auto& [kind, text] : told)
            all.push_back(kind);
        return all;
    }
    // Texts come in order of arrival; the result is empty until such an event is told, so check
    // before front().
    std::vector<std::string> textsOf(client::LiveEvent::Kind kind)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> texts;
        for (const auto& [k, text] : told)
            if (k == kind)
                texts.push_back(text);
        return texts;
    }
};

}  // namespace tarvo::testing_support
