// The daemon's front door: listens at the configured client_socket_path and
// starts one client session per accepted connection. Follows every applied
// configuration by itself; sessions already connected are left alone when the
// path moves.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "ipc/basic_ipc_link.h"
#include "ipc/client_limits.h"
#include "ipc/throttled_warning.h"

namespace uc {

class application_t;
class client_admission_t;

class ipc_server_t {
public:
    // Connects to the configuration-applied signal; does not listen yet.
    // Every session it starts keeps within `limits`.
    explicit ipc_server_t(application_t& application, const client_limits_t& limits = {});
    // Stops serving (the socket file it made is removed, if it is still there).
    ~ipc_server_t();

    ipc_server_t(const ipc_server_t&) = delete;
    ipc_server_t& operator=(const ipc_server_t&) = delete;

    // Moves the server to the configured path when it differs from the one
    // served. A path that cannot be served ends the daemon (EC_BAD_CONFIG), or
    // restarts it when the failure came after privileges were dropped.
    void reconfigure();

    // The path served (or last served); empty before the first start.
    const std::string& path() const noexcept { return path_; }
    bool serving() const noexcept { return static_cast<bool>(acceptor_); }

private:
    using acceptor_t = boost::asio::basic_socket_acceptor<boost::asio::local::stream_protocol>;

    // The device and inode of the socket file start() made.
    struct file_id_t {
        dev_t device;
        ino_t inode;
    };

    void start(const std::string& path);
    void stop();
    // Removes a socket left at `path`; anything else there is refused.
    static void remove_stale_socket(const std::string& path);
    void remove_own_socket();
    void start_accept();
    void on_accept(const boost::system::error_code& error, std::shared_ptr<cf_basic_ipc_link_t::socket_t> socket);
    bool shed_connection() noexcept;
    void open_spare() noexcept;

    application_t& application_;
    std::string path_;
    std::optional<file_id_t> socket_file_;
    std::shared_ptr<acceptor_t> acceptor_;
    // Shared with the accept in progress, which may complete after the server
    // has gone.
    std::shared_ptr<client_admission_t> admission_;
    // A descriptor held back so that, with every other one taken, the server
    // can still accept a waiting connection and close it (-1: none).
    int spare_ = -1;
    throttled_warning_t accept_failures_;
    boost::signals2::scoped_connection config_slot_;
};

} // namespace uc
