// A daemon log for unit tests: keeps every line with its level, so that a test
// can look for what a component logged. Install it with nv::install_log; a
// log cannot be uninstalled, so a test that lowers the level restores it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace nv::test {

class captured_log_t final : public cf_log_t {
public:
    captured_log_t() : cf_log_t({}, {}) {}

    void write(int level, std::string_view text) override;
    void write_tagged(std::string_view, int, std::string_view) override {}
    void out_of_memory() noexcept override {}

    // Lines so far, each as "<level name>: <text>".
    std::vector<std::string> lines() const;
    // Lines so far that contain the text.
    std::vector<std::string> lines_with(std::string_view text) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace nv::test
