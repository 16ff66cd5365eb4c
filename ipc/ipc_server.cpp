#include "ipc/ipc_server.h"
#include "common/quoted_path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "common/exception.h"
#include "common/log.h"
#include "ipc/application.h"
#include "ipc/client_admission.h"

namespace uc {

namespace {

using stream_protocol = boost::asio::local::stream_protocol;

// Room for the path in sun_path, the terminating zero aside.
constexpr std::size_t max_socket_path = 107;

[[noreturn]] void throw_file_error(const char* operation, const std::string& path, int error)
{
    throw boost::filesystem::filesystem_error(operation, path,
                                              boost::system::error_code(error, boost::system::system_category()));
}

void log_info(const std::string& text)
{
    if (nv::log_enabled(nv::log_info))
        nv::log_message(nv::log_info, text);
}

} // namespace

ipc_server_t::ipc_server_t(application_t& application, const client_limits_t& limits)
    : application_(application),
      admission_(std::make_shared<client_admission_t>(application, limits)),
      config_slot_(application.config_applied().connect([this] { reconfigure(); }))
{
    open_spare();
}

ipc_server_t::~ipc_server_t()
{
    try {
        stop();
    } catch (const std::exception& e) {
        nv::log_message(nv::log_error, std::string("Server: ") + nv::log_text(e));
    }
    config_slot_.disconnect();
    if (spare_ >= 0)
        ::close(spare_);
}

void ipc_server_t::open_spare() noexcept
{
    if (spare_ < 0)
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// With no descriptor left, the connection at the head of the backlog would be
// offered again and again: the spare descriptor makes room to take it and
// close it, so that its client learns at once instead of waiting.
bool ipc_server_t::shed_connection() noexcept
{
    if (spare_ < 0)
        return false;
    ::close(spare_);
    spare_ = -1;
    const int connection = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0)
        ::close(connection);
    open_spare();
    return connection >= 0 && spare_ >= 0;
}

void ipc_server_t::reconfigure()
{
    const std::string& configured = application_.config().client_socket_path();
    // Compared element by element, so "/run/x//s" and "/run/x/s" are one path.
    if (boost::filesystem::path(configured) == boost::filesystem::path(path_))
        return;
    stop();
    try {
        start(configured);
    } catch (const boost::system::system_error& e) {
        application_.check_restart_needed(e);
        nv::log_message(nv::log_error, std::string("Server: ") + nv::log_text(e) + ": " + nv::quoted_path(configured));
        throw nv::EC_BAD_CONFIG;
    }
    start_accept();
}

void ipc_server_t::start(const std::string& path)
{
    path_ = path;
    socket_file_.reset();
    remove_stale_socket(path);

    auto acceptor = std::make_shared<acceptor_t>(application_.event_loop());
    boost::system::error_code error;
    acceptor->open(stream_protocol(), error);
    if (error)
        nv::throw_system_error(error, "open");
    if (path.size() > max_socket_path)
        nv::throw_system_error(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()), "bind");
    {
        // Every local user's programs may ask, whatever the daemon's umask. The
        // mode is given at creation: a chmod by path afterwards could be
        // turned onto another file by whoever may write to the folder.
        const mode_t previous = ::umask(0111);
        acceptor->bind(stream_protocol::endpoint(path), error);
        ::umask(previous);
    }
    if (error)
        throw boost::filesystem::filesystem_error("bind", path, error);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        throw_file_error("stat", path, errno);
    socket_file_ = file_id_t{status.st_dev, status.st_ino};
    acceptor->listen(128, error);
    if (error)
        nv::throw_system_error(error, "listen");
    // Never blocks when the server takes a connection itself (shed_connection).
    acceptor->non_blocking(true, error);
    if (error)
        nv::throw_system_error(error, "listen");
    acceptor_ = std::move(acceptor);
    log_info("Server on " + nv::quoted_path(path) + " started");
}

void ipc_server_t::stop()
{
    if (!acceptor_)
        return;
    const std::shared_ptr<acceptor_t> acceptor = std::move(acceptor_);
    boost::system::error_code error;
    acceptor->close(error);
    remove_own_socket();
    if (error)
        nv::throw_system_error(error, "close");
    log_info("Server on " + nv::quoted_path(path_) + " stopped");
}

void ipc_server_t::remove_stale_socket(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return;
        throw_file_error("stat", path, errno);
    }
    // Only a socket left behind (by an earlier run, say) is ours to replace;
    // a file, folder or link at the configured path is most likely a mistake
    // in the path and is left as it is.
    if (!S_ISSOCK(status.st_mode))
        throw boost::system::system_error(boost::system::error_code(EEXIST, boost::system::system_category()),
                                          "bind: left as it is, not a socket");
    ::unlink(path.c_str());
}

void ipc_server_t::remove_own_socket()
{
    const std::optional<file_id_t> own = std::exchange(socket_file_, std::nullopt);
    struct stat status {};
    // Whatever stands at the path now may be another's: only the socket made
    // by start() goes.
    if (own && ::lstat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == own->device &&
        status.st_ino == own->inode)
        ::unlink(path_.c_str());
}

void ipc_server_t::start_accept()
{
    auto socket = std::make_shared<cf_basic_ipc_link_t::socket_t>(application_.event_loop());
    // The handler holds the acceptor it was started on. Once that acceptor is
    // closed (the server stopped, moved or went away) the handler touches
    // nothing of the server; a connection accepted just before is served all
    // the same.
    acceptor_->async_accept(
        *socket, [this, admission = admission_, acceptor = acceptor_, socket](const boost::system::error_code& error) {
            if (!acceptor->is_open()) {
                if (!error)
                    admission->admit(socket);
                return;
            }
            on_accept(error, socket);
        });
}

namespace {

// Failures of one accept that say nothing about the listening socket: the
// process or the system is out of descriptors or memory for the moment, or
// the client gave up before it was accepted. Local users must not be able to
// end the daemon by opening connections.
bool passing_accept_failure(const boost::system::error_code& error)
{
    namespace errc = boost::system::errc;
    return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
           error == errc::no_buffer_space || error == errc::not_enough_memory || error == errc::connection_aborted;
}

// Pause before accepting again when descriptors or memory ran out, so that
// closing connections can free some instead of the loop spinning.
constexpr std::chrono::milliseconds accept_retry_delay(100);

} // namespace

void ipc_server_t::on_accept(const boost::system::error_code& error,
                             std::shared_ptr<cf_basic_ipc_link_t::socket_t> socket)
{
    if (error == boost::system::errc::operation_canceled)
        return;
    if (!error) {
        admission_->admit(std::move(socket));
    } else if (passing_accept_failure(error)) {
        accept_failures_.report("Server: accept: " + error.message());
        const bool out_of_descriptors = error == boost::system::errc::too_many_files_open ||
                                        error == boost::system::errc::too_many_files_open_in_system;
        if (error != boost::system::errc::connection_aborted && !(out_of_descriptors && shed_connection())) {
            auto timer = std::make_shared<boost::asio::steady_timer>(application_.event_loop(), accept_retry_delay);
            timer->async_wait([this, acceptor = acceptor_, timer](const boost::system::error_code&) {
                if (acceptor->is_open())
                    start_accept();
            });
            return;
        }
    } else if (error != boost::system::errc::invalid_argument) {
        nv::throw_system_error(error, "Server: accept");
    }
    if (acceptor_)
        start_accept();
}

} // namespace uc
