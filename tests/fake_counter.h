// A scripted tick counter for tests: each read takes the next reading of the script; reads past
// its end repeat the last one. Installing one forgets the clock's captured base and frequency.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "measure/clock.h"

namespace seekbench {

struct CounterReading {
    bool ok;
    uint64_t count;
    uint64_t frequency;
};

class FakeCounter {
  public:
    explicit FakeCounter(std::vector<CounterReading> script) {
        script_() = std::move(script);
        next_() = 0;
        set_counter_reader(&read);
    }
    ~FakeCounter() { set_counter_reader(nullptr); }
    FakeCounter(const FakeCounter&) = delete;
    FakeCounter& operator=(const FakeCounter&) = delete;

    static size_t reads() { return next_(); }

  private:
    static std::vector<CounterReading>& script_() {
        static std::vector<CounterReading> script;
        return script;
    }
    static size_t& next_() {
        static size_t next = 0;
        return next;
    }
    static bool read(uint64_t* count, uint64_t* frequency) {
        const std::vector<CounterReading>& s = script_();
        if (s.empty()) {
            return false;
        }
        const CounterReading& r = s[next_() < s.size() ? next_() : s.size() - 1];
        ++next_();
        *count = r.count;
        *frequency = r.frequency;
        return r.ok;
    }
};

}  // namespace seekbench
