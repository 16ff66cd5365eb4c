/*
 * Runs urlcheck-configd from a generated JSON configuration, which in turn starts the daemon, and
 * tracks both process ids. The constructor writes the configuration, forks urlcheck-configd with
 * output to a log file, then reads that file every 20 ms. It learns the daemon's pid from it and
 * treats the first nvs_state line, together with an existing socket file, as ready. stop(), also
 * run by the destructor and on a failed start, sends SIGTERM to urlcheck-configd, then SIGKILL to
 * the daemon after 2 s and to both after 5 s. It resets both pids to -1, so a second call does
 * nothing more.
 */
#include "bench/hostile_clients/daemon_run.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hostile {

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Forks and executes the program with standard output and error going to
// `output`; the child gets the descriptor limits given.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output, const rlimit& limits)
{
    // The pointers point into argv's strings, which stay alive in the child until execv replaces
    // it.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Standard input comes from /dev/null.
        const int null = ::open("/dev/null", O_RDONLY);
        // Exit 127 in the child makes urlcheck-configd end at once, which the constructor's wait
        // sees through reaped().
        if (fd < 0 || null < 0)
            ::_exit(127);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setrlimit(RLIMIT_NOFILE, &limits);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

bool alive(pid_t pid)
{
    // The pid > 0 test matters: kill with 0 or -1 would address a process group or every process
    // instead of one child.
    return pid > 0 && ::kill(pid, 0) == 0;
}

// Reaps the child if it has ended; true when it is gone.
bool reaped(pid_t pid)
{
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means the pid was already reaped or is not this process's child; either way it counts
    // as gone.
    return r == pid || (r < 0 && errno == ECHILD);
}

// Escapes only quotes and backslashes, e.g. a"b becomes "a\"b".
std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

} // namespace

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

daemon_run_t::daemon_run_t(const daemon_setup_t& setup, const std::string& work_dir)
    : socket_path_(work_dir + "/urlcheck.sock"), output_path_(work_dir + "/output.log")
{
    const std::string config_path = work_dir + "/urlcheck.json";
    {
        std::ofstream config(config_path);
        config << "{\n  \"log_level\": " << json_string(setup.log_level) << ",\n  \"actual_log\": "
               << (setup.log_file.empty() ? std::string("{ \"type\": \"STDERR\" }")
                                          : "{ \"type\": \"FILE\", \"path\": " + json_string(setup.log_file) + " }")
               << ",\n  \"nvs_dir\": " << json_string(setup.nvs_dir)
               << ",\n  \"use_cloud\": " << (setup.use_cloud ? "true" : "false")
               << ",\n  \"client_socket_path\": " << json_string(socket_path_) << "\n}\n";
        if (!config)
            throw std::runtime_error("cannot write " + config_path);
    }
    std::vector<std::string> argv{setup.configd, "--config", config_path, "--daemon", setup.daemon};
    argv.insert(argv.end(), setup.configd_args.begin(), setup.configd_args.end());
    configd_pid_ = spawn(argv, output_path_, setup.descriptor_limit);

    // urlcheck-configd names the daemon's pid, then each change of its
    // database state; the first state comes once the databases are loaded,
    // after the client socket was opened.
    const auto deadline = clock_type::now() + 30s;
    while (clock_type::now() < deadline) {
        const std::string output = file_text(output_path_);
        if (daemon_pid_ < 0) {
            // The digits after " (pid " are parsed; 6 is that marker's length, so "(pid 4242)"
            // gives 4242.
            const std::size_t at = output.find(" (pid ");
            if (at != std::string::npos)
                daemon_pid_ = static_cast<pid_t>(std::stol(output.substr(at + 6)));
        }
        // Ready needs all three: the daemon's pid, the first database state line, and the socket
        // file present.
        if (daemon_pid_ > 0 && output.find("urlcheck-configd: nvs_state ") != std::string::npos) {
            struct stat st {};
            if (::stat(socket_path_.c_str(), &st) == 0)
                return;
        }
        // urlcheck-configd ended before the daemon was ready: stop waiting and report.
        if (reaped(configd_pid_)) {
            configd_pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    const std::string output = file_text(output_path_);
    // A constructor that throws gets no destructor call, so both processes are ended here first.
    stop();
    // The first 4000 characters of the output go into the message.
    throw std::runtime_error("the daemon did not start serving:\n" + output.substr(0, 4000));
}

daemon_run_t::~daemon_run_t()
{
    stop();
}

bool daemon_run_t::running() const
{
    return alive(daemon_pid_);
}

void daemon_run_t::kill_daemon() noexcept
{
    if (alive(daemon_pid_))
        ::kill(daemon_pid_, SIGKILL);
}

void daemon_run_t::stop() noexcept
{
    if (configd_pid_ > 0) {
        ::kill(configd_pid_, SIGTERM);
        const auto deadline = clock_type::now() + 5s;
        while (!reaped(configd_pid_) && clock_type::now() < deadline) {
            // A daemon busy with one long check ends late: do not wait for it.
            if (clock_type::now() > deadline - 3s)
                kill_daemon();
            std::this_thread::sleep_for(10ms);
        }
        if (!reaped(configd_pid_)) {
            kill_daemon();
            ::kill(configd_pid_, SIGKILL);
            ::waitpid(configd_pid_, nullptr, 0);
        }
        configd_pid_ = -1;
    }
    // The daemon is urlcheck-configd's child; whatever is left of it goes too.
    kill_daemon();
    daemon_pid_ = -1;
}

} // namespace hostile
