#include "tools/cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace cli {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(100);

// Columns of the terminal; a line longer than that would wrap, and the
// carriage return would then redraw only its last part.
std::size_t columns(int fd)
{
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        return size.ws_col;
    return 80;
}

void write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return; // a progress line is not worth failing for
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

progress_t::progress_t(int fd) : fd_(fd), active_(::isatty(fd) == 1)
{
}

progress_t::~progress_t()
{
    clear();
}

void progress_t::stage(std::string text)
{
    if (!active_)
        return;
    stage_ = std::move(text);
    draw(stage_);
}

void progress_t::advance(std::uint64_t done, std::uint64_t total)
{
    if (!active_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < redraw_interval)
        return;
    const auto percent = total ? done * 100 / total : 100;
    draw(stage_ + ": " + std::to_string(percent) + "%");
}

void progress_t::clear()
{
    if (!active_ || !drawn_)
        return;
    write_all(fd_, "\r\x1b[K");
    drawn_ = false;
}

void progress_t::draw(const std::string& text)
{
    const std::size_t width = columns(fd_) - 1;
    write_all(fd_, "\r" + text.substr(0, width) + "\x1b[K");
    drawn_ = true;
    last_ = std::chrono::steady_clock::now();
}

} // namespace cli
