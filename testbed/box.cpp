// Boxes: a device server started as pid 1 of fresh pid, mount, IPC and
// network namespaces holds the box; programs join those namespaces.
//
// Nothing outlives the test process: the server and every process started
// here get SIGKILL when the thread that started them ends (PDEATHSIG), and
// when the server (pid 1 of the box) dies the kernel kills everything left
// in the box, its own children included. The mounts, the IPC objects and
// the network devices of a box vanish with its namespaces.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "box_setup.h"
#include "testbed.h"

extern char** environ;

namespace testbed {

namespace {

constexpr Millis kReadyTimeout(10000);

// The v0 layout of the kernel's struct clone_args.
struct CloneArgs {
    uint64_t flags;
    uint64_t pidfd;
    uint64_t child_tid;
    uint64_t parent_tid;
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls;
};

// fork() into new namespaces, handing back a pidfd. The child side runs
// raw system calls only, then execs: the parent may be multi-threaded.
pid_t clone_with_pidfd(uint64_t namespace_flags, int* pidfd) {
    CloneArgs args {};
    args.flags = namespace_flags | CLONE_PIDFD;
    args.pidfd = reinterpret_cast<uintptr_t>(pidfd);
    args.exit_signal = SIGCHLD;
    return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

// Every process of the test bed is started from one thread that lives as
// long as the process: PDEATHSIG fires when the thread that started a
// process ends, so a box made from a short-lived thread would otherwise
// die with that thread.
class Launcher {
public:
    static Launcher& instance() {
        static std::mutex mu;
        static Launcher* current = nullptr;
        std::lock_guard<std::mutex> lock(mu);
        // A forked test process has the static but not the thread.
        if (current == nullptr || current->owner_ != getpid()) current = new Launcher();   // lives for good
        return *current;
    }

    // Runs job on the launcher thread and returns its result.
    int call(const std::function<int()>& job) {
        if (std::this_thread::get_id() == thread_id_) return job();
        std::packaged_task<int()> task(job);
        std::future<int> result = task.get_future();
        {
            std::lock_guard<std::mutex> lock(mu_);
            jobs_.push_back(std::move(task));
        }
        cv_.notify_one();
        return result.get();
    }

private:
    Launcher() : owner_(getpid()) {
        std::thread worker([this] { serve(); });
        thread_id_ = worker.get_id();
        worker.detach();
    }
    [[noreturn]] void serve() {
        for (;;) {
            std::packaged_task<int()> task;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                task = std::move(jobs_.front());
                jobs_.pop_front();
            }
            task();
        }
    }
    pid_t owner_;
    std::thread::id thread_id_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<int()>> jobs_;
};

[[noreturn]] void child_exit(int status) {
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

void child_move_fd(int fd, int target) {
    if (fd >= 0 && fd != target) syscall(SYS_dup3, fd, target, 0);
}

int wait_pidfd(int pidfd, int timeout_ms) {
    pollfd p {pidfd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return -1;
    siginfo_t info {};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0) return -1;
    if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
    return info.si_status & 0x7f;   // killed or dumped: the signal, as a wait status
}

void kill_and_reap(int pidfd) {
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    wait_pidfd(pidfd, -1);
    close(pidfd);
}

std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

std::string current_dir() {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) return "/";
    return buf;
}

int open_in_root(int root_fd, const std::string& path, uint64_t flags, uint64_t mode) {
    open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT;
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    if (relative.empty()) relative = ".";
    int fd;
    do {
        fd = static_cast<int>(syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EAGAIN);
    return fd;
}

void split_path(const std::string& path, std::string* dir, std::string* base) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        *dir = "/";
        *base = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *base = path.substr(slash + 1);
    }
}

}  // namespace

struct Box::Impl {
    std::string name;
    pid_t holder = -1;
    int holder_pidfd = -1;   // -1 when attached to a box made elsewhere
    std::unique_ptr<DeviceClient> client;
    std::mutex mu;
    std::vector<std::pair<pid_t, int>> procs;   // spawned and not yet reaped: pid, pidfd
    int output_serial = 0;

    std::string host_path(const std::string& inside) const {
        return "/proc/" + std::to_string(holder) + "/root" + inside;
    }
    int open_root() const {
        return open(("/proc/" + std::to_string(holder) + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }

    // Starts argv with the given stdio inside the box (all its namespaces,
    // or only its network when whole_box is false). Returns the pidfd.
    int launch(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd, bool whole_box, pid_t* pid);
    // Runs argv to its end, no shell involved; returns the wait status or -1.
    int run_argv(const std::vector<std::string>& argv, bool whole_box);
};

int Box::Impl::run_argv(const std::vector<std::string>& argv, bool whole_box) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = -1;
    int pidfd = launch(argv, null_fd, null_fd, 2, whole_box, &pid);
    if (null_fd >= 0) close(null_fd);
    if (pidfd < 0) return -1;
    int status = wait_pidfd(pidfd, -1);
    close(pidfd);
    return status;
}

int Box::Impl::launch(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd, bool whole_box,
                      pid_t* pid) {
    if (argv.empty()) return -1;
    std::string ns_dir = "/proc/" + std::to_string(holder) + "/ns/";
    int net_fd = open((ns_dir + "net").c_str(), O_RDONLY | O_CLOEXEC);
    int mnt_fd = whole_box ? open((ns_dir + "mnt").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    int ipc_fd = whole_box ? open((ns_dir + "ipc").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    int pid_fd = whole_box ? open((ns_dir + "pid").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    int own_pid_fd = whole_box ? open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC) : -1;
    std::string program = find_program(argv[0]);
    std::vector<char*> args = c_argv(argv);
    std::string cwd = current_dir();
    int pidfd = -1;
    bool ready = net_fd >= 0 && (!whole_box || (mnt_fd >= 0 && ipc_fd >= 0 && pid_fd >= 0 && own_pid_fd >= 0));
    pid_t child = -1;
    int clone_errno = ENOENT;
    if (ready) {
        child = Launcher::instance().call([&]() -> int {
            // setns of a pid namespace applies to the children of the calling
            // thread only: the child is born in the box's pid namespace, and
            // the launcher goes back to its own.
            if (whole_box && setns(pid_fd, CLONE_NEWPID) != 0) {
                clone_errno = errno;
                return -1;
            }
            pid_t c = clone_with_pidfd(0, &pidfd);
            if (c == 0) {
                if (whole_box) {
                    if (syscall(SYS_setns, mnt_fd, CLONE_NEWNS) != 0 || syscall(SYS_setns, ipc_fd, CLONE_NEWIPC) != 0) {
                        child_exit(126);
                    }
                }
                if (syscall(SYS_setns, net_fd, CLONE_NEWNET) != 0) child_exit(126);
                syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
                child_move_fd(in_fd, 0);
                child_move_fd(out_fd, 1);
                child_move_fd(err_fd, 2);
                if (syscall(SYS_chdir, cwd.c_str()) != 0) syscall(SYS_chdir, "/");
                syscall(SYS_close_range, 3, ~0U, 0);
                syscall(SYS_execve, program.c_str(), args.data(), environ);
                child_exit(127);
            }
            clone_errno = errno;
            if (whole_box && setns(own_pid_fd, CLONE_NEWPID) != 0) {
                std::perror("testbed: return to own pid namespace");
                abort();   // every later process would land in this box
            }
            return c;
        });
    }
    for (int fd : {net_fd, mnt_fd, ipc_fd, pid_fd, own_pid_fd}) {
        if (fd >= 0) close(fd);
    }
    if (child < 0) {
        std::fprintf(stderr, "testbed: cannot start %s in box %s: %s\n", argv[0].c_str(), name.c_str(),
                     std::strerror(clone_errno));
        return -1;
    }
    *pid = child;
    return pidfd;
}

std::unique_ptr<Box> Box::create(const BoxOptions& options) {
    std::unique_ptr<Box> box(new Box());
    box->impl_ = std::make_unique<Impl>();
    Impl& impl = *box->impl_;
    impl.name = options.name;

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return nullptr;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<std::string> argv = {TESTBED_DEVSERVER_PATH, "--ready-fd", "3"};
    if (!options.gadgets_present) argv.push_back("--no-gadgets");
    if (!options.plain_opt_in) argv.push_back("--secure-only");
    std::vector<char*> args = c_argv(argv);

    int pidfd = -1;
    pid_t child = Launcher::instance().call([&]() -> int {
        pid_t c = clone_with_pidfd(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET, &pidfd);
        if (c == 0) {
            syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
            child_move_fd(null_fd, 0);
            syscall(SYS_dup3, ready[1], 3, 0);
            syscall(SYS_close_range, 4, ~0U, 0);
            syscall(SYS_execve, args[0], args.data(), environ);
            child_exit(127);
        }
        return c;
    });
    close(ready[1]);
    if (null_fd >= 0) close(null_fd);
    if (child < 0) {
        std::perror("testbed: clone into new namespaces (needs root)");
        close(ready[0]);
        return nullptr;
    }
    impl.holder = child;
    impl.holder_pidfd = pidfd;

    // The server writes "ready" once its mount and control socket are up,
    // or exits; both end the wait.
    char buf[16] = {};
    pollfd p {ready[0], POLLIN, 0};
    ssize_t n = 0;
    if (poll(&p, 1, static_cast<int>(kReadyTimeout.count())) == 1) n = read(ready[0], buf, sizeof buf - 1);
    close(ready[0]);
    if (n != 6 || std::strcmp(buf, "ready\n") != 0) {
        std::fprintf(stderr, "testbed: device server of box %s did not start\n", impl.name.c_str());
        return nullptr;   // the destructor takes the server down
    }
    impl.client = std::make_unique<DeviceClient>(impl.host_path(kBoxControlSocket));
    return box;
}

std::unique_ptr<Box> Box::attach(pid_t ns_pid, const std::string& name) {
    std::string root = "/proc/" + std::to_string(ns_pid) + "/root" + kBoxControlSocket;
    if (access(root.c_str(), F_OK) != 0) {
        std::fprintf(stderr, "testbed: no box with pid %d\n", static_cast<int>(ns_pid));
        return nullptr;
    }
    std::unique_ptr<Box> box(new Box());
    box->impl_ = std::make_unique<Impl>();
    box->impl_->name = name;
    box->impl_->holder = ns_pid;
    box->impl_->client = std::make_unique<DeviceClient>(root);
    return box;
}

Box::~Box() {
    if (!impl_) return;
    impl_->client.reset();
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& [pid, pidfd] : impl_->procs) kill_and_reap(pidfd);
    impl_->procs.clear();
    if (impl_->holder_pidfd >= 0) kill_and_reap(impl_->holder_pidfd);
}

DeviceClient& Box::devices() { return *impl_->client; }

const std::string& Box::name() const { return impl_->name; }

pid_t Box::ns_pid() const { return impl_->holder; }

std::string Box::host_path(const std::string& path_inside) const { return impl_->host_path(path_inside); }

int Box::run(const std::string& shell_command, std::string* out) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int pipe_fds[2] = {-1, -1};
    if (out != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        close(null_fd);
        return -1;
    }
    pid_t pid = -1;
    int out_fd = out != nullptr ? pipe_fds[1] : null_fd;
    int pidfd = impl_->launch({"/bin/sh", "-c", shell_command}, null_fd, out_fd, 2, true, &pid);
    close(null_fd);
    if (out != nullptr) close(pipe_fds[1]);
    if (pidfd < 0) {
        if (out != nullptr) close(pipe_fds[0]);
        return -1;
    }
    if (out != nullptr) {
        out->clear();
        // Read until the command ends, then what is left: a background
        // child that keeps the pipe open must not hold us up.
        char buf[4096];
        bool exited = false;
        for (;;) {
            pollfd p[2] = {{pipe_fds[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
            if (poll(p, exited ? 1 : 2, exited ? 0 : -1) < 0 && errno != EINTR) break;
            if (!exited && (p[1].revents & POLLIN)) exited = true;
            if (p[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(pipe_fds[0], buf, sizeof buf);
                if (n > 0) {
                    out->append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0) break;
            } else if (exited) {
                break;
            }
        }
        close(pipe_fds[0]);
    }
    int status = wait_pidfd(pidfd, -1);
    close(pidfd);
    return status;
}

int Box::exec(const std::vector<std::string>& argv) {
    pid_t pid = -1;
    int pidfd = impl_->launch(argv, 0, 1, 2, true, &pid);
    if (pidfd < 0) return -1;
    int status = wait_pidfd(pidfd, -1);
    close(pidfd);
    return status;
}

Proc Box::spawn(const std::vector<std::string>& argv) {
    Proc proc;
    if (argv.empty()) return proc;
    std::string base = argv[0].substr(argv[0].find_last_of('/') + 1);
    int serial;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        serial = ++impl_->output_serial;
    }
    std::string stem = std::string(kBoxOutputDir) + "/" + std::to_string(serial) + "-" + base;
    proc.stdout_path = impl_->host_path(stem + ".stdout");
    proc.stderr_path = impl_->host_path(stem + ".stderr");
    int out_fd = open(proc.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(proc.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = -1;
    int pidfd = -1;
    if (out_fd >= 0 && err_fd >= 0 && null_fd >= 0) pidfd = impl_->launch(argv, null_fd, out_fd, err_fd, true, &pid);
    for (int fd : {out_fd, err_fd, null_fd}) {
        if (fd >= 0) close(fd);
    }
    if (pidfd < 0) return proc;
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->procs.emplace_back(pid, pidfd);
    proc.pid = pid;
    return proc;
}

int Box::stop(Proc& proc, int sig, Millis timeout) {
    int pidfd = -1;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        for (auto& [pid, fd] : impl_->procs) {
            if (pid == proc.pid) pidfd = fd;
        }
    }
    if (pidfd < 0) return -1;
    syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    int status = wait_pidfd(pidfd, static_cast<int>(timeout.count()));
    if (status < 0) return -1;   // still running: the box's tear-down will end it
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::erase_if(impl_->procs, [&](const std::pair<pid_t, int>& p) { return p.second == pidfd; });
    close(pidfd);
    proc.pid = -1;
    return status;
}

bool Box::write_file(const std::string& path, const std::string& content) {
    std::string dir, base;
    split_path(path, &dir, &base);
    int root = impl_->open_root();
    if (root < 0) return false;
    int dir_fd = open_in_root(root, dir, O_PATH | O_DIRECTORY, 0);
    close(root);
    if (dir_fd < 0 || base.empty()) {
        if (dir_fd >= 0) close(dir_fd);
        return false;
    }
    // Written beside and renamed into place: a program polling the file
    // sees the old content or the new, never a half-written one.
    std::string temp = "." + base + ".testbed-" + std::to_string(getpid());
    int fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
    ok = ok && renameat(dir_fd, temp.c_str(), dir_fd, base.c_str()) == 0;
    if (!ok) unlinkat(dir_fd, temp.c_str(), 0);
    close(dir_fd);
    return ok;
}

bool Box::remove_file(const std::string& path) {
    std::string dir, base;
    split_path(path, &dir, &base);
    int root = impl_->open_root();
    if (root < 0) return false;
    int dir_fd = open_in_root(root, dir, O_PATH | O_DIRECTORY, 0);
    close(root);
    if (dir_fd < 0) return false;
    bool ok = unlinkat(dir_fd, base.c_str(), 0) == 0;
    close(dir_fd);
    return ok;
}

std::string Box::read_file(const std::string& path) {
    std::string content;
    int root = impl_->open_root();
    if (root < 0) return content;
    int fd = open_in_root(root, path, O_RDONLY, 0);
    close(root);
    if (fd < 0) return content;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return content;
}

bool Box::wait_for_text(const std::string& path, const std::string& text, Millis timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (read_file(path).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(Millis(5));
    }
}

bool Box::in_namespace(const char* kind, const std::function<void()>& work) {
    int ns_fd = open(("/proc/" + std::to_string(impl_->holder) + "/ns/" + kind).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return false;
    // setns changes only the calling thread, so a short-lived thread joins
    // the box and the caller's thread stays where it is.
    bool joined = false;
    std::thread worker([&] {
        joined = setns(ns_fd, 0) == 0;
        if (joined) work();
    });
    worker.join();
    close(ns_fd);
    return joined;
}

int Box::open_socket(int domain, int type, int protocol) {
    int fd = -1;
    in_namespace("net", [&] { fd = socket(domain, type | SOCK_CLOEXEC, protocol); });
    return fd;
}

bool Box::add_address(const std::string& cidr, const std::string& dev) {
    return impl_->run_argv({"ip", "addr", "add", cidr, "dev", dev}, true) == 0;
}

// ---- pairs -------------------------------------------------------------------

std::unique_ptr<BoxPair> BoxPair::create() {
    std::unique_ptr<BoxPair> pair(new BoxPair());
    BoxOptions a_options;
    a_options.name = "a";
    BoxOptions b_options;
    b_options.name = "b";
    pair->a_ = Box::create(a_options);
    pair->b_ = Box::create(b_options);
    if (!pair->a_ || !pair->b_) return nullptr;
    // Made inside a's network namespace with its peer end put straight into
    // b's: no device ever exists in the machine's own namespace.
    // (Only a's network namespace is joined: b's pid is the one this
    // process sees.)
    if (pair->a_->impl_->run_argv({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns",
                                   std::to_string(pair->b_->ns_pid())},
                                  false) != 0) {
        std::fprintf(stderr, "testbed: cannot link the boxes\n");
        return nullptr;
    }
    for (auto& [box, cidr] : {std::pair {pair->a_.get(), "192.0.2.1/24"}, std::pair {pair->b_.get(), "192.0.2.2/24"}}) {
        if (!box->add_address(cidr, "veth0") || box->impl_->run_argv({"ip", "link", "set", "veth0", "up"}, true) != 0) {
            std::fprintf(stderr, "testbed: cannot set up veth0 in box %s\n", box->name().c_str());
            return nullptr;
        }
    }
    return pair;
}

BoxPair::~BoxPair() = default;

Box& BoxPair::a() { return *a_; }
Box& BoxPair::b() { return *b_; }

// Without ARP each end addresses its frames to its own hardware address,
// which the other end drops as not its own: the link goes silent without
// an error or a reset on either side, and the links' neighbour entries are
// flushed by the kernel on each switch.
static bool set_arp(Box& box, const char* state) { return box.run(std::string("ip link set veth0 arp ") + state) == 0; }

bool BoxPair::cut_link() { return set_arp(*a_, "off") && set_arp(*b_, "off"); }

bool BoxPair::restore_link() { return set_arp(*a_, "on") && set_arp(*b_, "on"); }

int64_t cpu_time_us(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    int64_t ns = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        FILE* f = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
        if (f == nullptr) continue;   // a thread that has just ended
        long long on_cpu = 0;
        if (std::fscanf(f, "%lld", &on_cpu) == 1) ns += on_cpu;
        std::fclose(f);
    }
    closedir(dir);
    return ns / 1000;
}

}  // namespace testbed
