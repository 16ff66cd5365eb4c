#include "common/log_factory.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "common/integer.h"
#include "common/log_sinks.h"
#include "common/quoted_path.h"

namespace nv {

namespace {

constexpr const char* add_log_pipe_variable = "COM_NORVA_ADD_LOG_PIPE";

// The additional log pipe named by the environment, if any.
std::optional<int> additional_log_pipe()
{
    const char* value = std::getenv(add_log_pipe_variable);
    if (!value)
        return std::nullopt;
    try {
        const int descriptor = parse_int32(value);
        if (log_enabled(log_debug))
            log_message(log_debug, "Log Factory: Additional log - " + std::to_string(descriptor));
        return descriptor;
    } catch (const std::exception&) {
        if (log_enabled(log_error))
            log_message(log_error, "Log Factory: Wrong environment variable COM_NORVA_ADD_LOG_PIPE");
        return std::nullopt;
    }
}

log_sink_t pipe_writer(int descriptor)
{
    return [descriptor](std::string_view text) {
        write_all(descriptor, text);
        write_all(descriptor, "\n");
    };
}

[[noreturn]] void refuse_log_file(const std::string& path, const std::string& reason)
{
    throw std::runtime_error("Cannot create log: " + reason + ": " + quoted_path(path));
}

// Opens the log file for appending, creating it if need be. The daemon opens
// it while still root, in a folder its own user may often write to: a
// symbolic link planted there must not make it append to (or create) a file
// of root's choosing, so links are not followed, and only a regular file with
// one name, of root, of the process's own user or of `owner`, is accepted. There is no
// second attempt without O_CREAT: it would bypass the kernel's protection of
// files in sticky folders that O_CREAT is subject to.
int open_log_file(const std::string& path, std::optional<unsigned> owner)
{
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        const int error = errno;
        struct stat link {};
        if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            refuse_log_file(path, "it is a symbolic link");
        // What a named pipe without a reader, or a socket, answers.
        if (error == ENXIO)
            refuse_log_file(path, "it is not a regular file");
        throw boost::filesystem::filesystem_error("Cannot create log", boost::filesystem::path(path),
                                                  boost::system::error_code(error, boost::system::system_category()));
    }
    struct closer_t {
        int descriptor;
        ~closer_t()
        {
            if (descriptor >= 0)
                ::close(descriptor);
        }
    } closer{descriptor};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        throw boost::filesystem::filesystem_error("Cannot create log", boost::filesystem::path(path),
                                                  boost::system::error_code(errno, boost::system::system_category()));
    if (!S_ISREG(status.st_mode))
        refuse_log_file(path, "it is not a regular file");
    // A second name of a file (a hard link planted beside the log) would let
    // its owner's data be appended to.
    if (status.st_nlink > 1)
        refuse_log_file(path, "it has more than one name (hard links)");
    if (status.st_uid != 0 && status.st_uid != ::geteuid() && (!owner || status.st_uid != *owner))
        refuse_log_file(path, "it belongs to user " + std::to_string(status.st_uid) +
                                  ", neither root nor the user the daemon runs as");
    closer.descriptor = -1;
    return descriptor;
}

} // namespace

std::shared_ptr<cf_log_t> make_log(const Log& description, log_sink_t extra_sink, log_sink_t tagged_sink,
                                   std::optional<unsigned> file_owner)
{
    bool sink_from_factory = false;
    if (!extra_sink) {
        if (const auto descriptor = additional_log_pipe()) {
            extra_sink = pipe_writer(*descriptor);
            sink_from_factory = true;
        }
    }
    bool tagged_is_copy = false;
    if (!tagged_sink) {
        tagged_sink = extra_sink;
        tagged_is_copy = true;
    }

    switch (description.type()) {
    case Log::FILE: {
        const int descriptor = open_log_file(description.path(), file_owner);
        return std::make_shared<cf_file_log_t>(descriptor, true, std::move(extra_sink), std::move(tagged_sink));
    }
    case Log::STDERR:
        // A log on standard error never copies to the additional pipe.
        if (sink_from_factory) {
            extra_sink = nullptr;
            if (tagged_is_copy)
                tagged_sink = nullptr;
        }
        if (description.show_timestamp())
            return std::make_shared<cf_file_log_t>(STDERR_FILENO, false, std::move(extra_sink), std::move(tagged_sink));
        return std::make_shared<cf_console_log_t>(std::move(extra_sink), std::move(tagged_sink));
    case Log::SYSLOG:
        return std::make_shared<cf_syslog_log_t>(syslog_facility_of(description.facility()),
                                                 description.has_ident() ? description.ident() : std::string(),
                                                 std::move(extra_sink), std::move(tagged_sink));
    default:
        return nullptr;
    }
}

std::shared_ptr<cf_log_t> make_console_log()
{
    return std::make_shared<cf_console_log_t>();
}

int syslog_facility_of(int facility) noexcept
{
    switch (facility) {
    case Log::USER:
        return LOG_USER;
    case Log::MAIL:
        return LOG_MAIL;
    default:
        break;
    }
    if (facility >= Log::LOCAL0 && facility <= Log::LOCAL7)
        return LOG_LOCAL0 + (facility - Log::LOCAL0) * (LOG_LOCAL1 - LOG_LOCAL0);
    return LOG_DAEMON;
}

int log_level_of(int configured_level) noexcept
{
    if (configured_level >= LOG_LEVEL_DEBUG && configured_level <= LOG_LEVEL_ERROR)
        return configured_level - LOG_LEVEL_DEBUG + log_debug;
    return log_error;
}

} // namespace nv
