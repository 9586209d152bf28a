/*
 * Runs a nats-server child process in a temporary directory of its own and tells tests its
 * address. The constructor makes the directory; start() writes the configuration, forks and execs
 * the server, then polls until its port accepts a connection. Unless the options fix a port, the
 * first start learns it from the server's ports file and keeps it in port_, so later starts reuse
 * it. stop() and kill_hard() both go through reap(), which signals the child and collects it; pid_
 * is above zero only from a fork until that collection.
 */
#include "nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dp_test {
namespace {

// Deadlines are computed from the monotonic clock, so setting the system time neither shortens nor
// lengthens a wait.
long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool tcp_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// nftw callback. The walks pass FTW_DEPTH, so a directory comes after its contents and is empty
// when remove() reaches it. A non-zero result ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

}  // namespace

// The zeroed address asks for port 0, so bind() lets the kernel pick one and getsockname() reads
// it back. The port is released on return; -1 means a call failed.
int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

NatsServer::NatsServer(NatsServerOptions options) : options_(std::move(options)) {
    char tmpl[] = "/tmp/dp-nats-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    port_ = options_.port;
}

NatsServer::~NatsServer() {
    // The server has to be gone before its directory is deleted, or it could still be writing
    // there.
    stop();
    if (!dir_.empty()) nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

std::string NatsServer::endpoint(const std::string &name) const { return url() + "/" + name; }

std::string NatsServer::log_text() const {
    std::ifstream in(dir_ + "/server.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool NatsServer::write_config(std::string *path) const {
    *path = dir_ + "/server.conf";
    std::ofstream out(*path);
    if (options_.max_payload > 0) out << "max_payload: " << options_.max_payload << "\n";
    if (!options_.user.empty() && !options_.password.empty())
        out << "authorization {\n  user: \"" << options_.user << "\"\n  password: \""
            << options_.password << "\"\n}\n";
    if (!options_.cluster_name.empty()) {
        out << "cluster {\n  name: \"" << options_.cluster_name << "\"\n  listen: \"127.0.0.1:"
            << options_.cluster_port << "\"\n  routes: [\n";
        for (int route : options_.route_ports) out << "    \"nats://127.0.0.1:" << route << "\"\n";
        out << "  ]\n}\n";
    }
    out << options_.extra_config << "\n";
    return static_cast<bool>(out);
}

bool NatsServer::start() {
    if (dir_.empty()) return false;
    if (pid_ > 0) return true;
    std::string config;
    // The file is written anew at each start, which is how set_credentials() takes effect on a
    // restart.
    if (!write_config(&config)) return false;
    const std::string ports_dir = dir_ + "/ports";
    mkdir(ports_dir.c_str(), 0700);
    if (port_ < 0) {  // a fresh start: forget any ports file of an earlier run
        std::string cmd_dir = ports_dir;
        nftw(cmd_dir.c_str(), remove_entry, 4, FTW_DEPTH | FTW_PHYS);
        mkdir(ports_dir.c_str(), 0700);
    }
    std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1",
                                     "-p", std::to_string(port_), "--ports_file_dir",
                                     ports_dir, "-c", config,
                                     "-l", dir_ + "/server.log"};
    if (options_.jetstream) {
        args.push_back("-js");
        args.push_back("-sd");
        args.push_back(dir_ + "/store");
    }
    // These pointers lead into the strings of args, which must stay unchanged until execvp(); the
    // null entry ends the list.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execvp(argv[0], argv.data());
        // Reached only when execvp() fails. _exit() skips the exit handlers and stdio buffers
        // copied from the parent, which sees the exit in wait_for_port().
        _exit(127);
    }
    pid_ = pid;
    if (!wait_for_port(10000)) {
        stop();
        return false;
    }
    return true;
}

bool NatsServer::wait_for_port(int timeout_ms) {
    const long deadline = now_ms() + timeout_ms;
    const std::string ports_file =
        dir_ + "/ports/nats-server_" + std::to_string(pid_) + ".ports";
    while (now_ms() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {  // exited during start-up
            // waitpid() has already collected the child, so the pid must not be signalled again:
            // with -1 here, the stop() in start() does nothing.
            pid_ = -1;
            return false;
        }
        if (port_ < 0) {
            std::ifstream in(ports_file);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto at = text.find("127.0.0.1:");
            if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 10);
        }
        if (port_ > 0 && tcp_accepts(port_)) return true;
        sleep_ms(20);
    }
    return false;
}

void NatsServer::reap(int signo, int grace_ms) {
    if (pid_ <= 0) return;
    ::kill(pid_, signo);
    const long deadline = now_ms() + grace_ms;
    int status = 0;
    while (now_ms() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        sleep_ms(10);
    }
    ::kill(pid_, SIGKILL);
    // A signal can interrupt this blocking wait, so it is repeated until the child is collected.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void NatsServer::stop() { reap(SIGINT, 5000); }

void NatsServer::kill_hard() { reap(SIGKILL, 5000); }

}  // namespace dp_test
