/*
 * Keeps each log write as one formatted line under a mutex, so daemon threads can log while a test
 * reads the lines; readers get copies of the vector.
 */
#include "tests/support/captured_log.h"

namespace nv::test {

void captured_log_t::write(int level, std::string_view text)
{
    const std::lock_guard lock(mutex_);
    // The level name comes before the text, in the form that lines() documents.
    lines_.push_back(std::string(level_name(level)) + ": " + std::string(text));
}

std::vector<std::string> captured_log_t::lines() const
{
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> captured_log_t::lines_with(std::string_view text) const
{
    const std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_)
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

void captured_log_t::clear()
{
    const std::lock_guard lock(mutex_);
    lines_.clear();
}

} // namespace nv::test
