// A small file system of a test's own, to fill up: a tmpfs mounted in the mount
// namespace of a child process (unprivileged, through a user namespace) and reached
// from the test through /proc/<child>/root. Nothing is mounted where anyone else sees it.
#pragma once
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <poll.h>
#include <unistd.h>
#include <vector>

struct SmallDisk {
    pid_t pid = -1;
    std::string dir;   // the mount point in the child's namespace (an empty folder here)
    std::string path;  // the file system as this process reaches it

    // Mounts sizeKb of tmpfs on dir (which must exist); false when user namespaces
    // are not allowed here.
    bool Make(const std::string& folder, int sizeKb)
    {
        dir = folder;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        // Made before the fork: the child of a process with threads allocates nothing.
        std::string script = "mount -t tmpfs -o size=" + std::to_string(sizeKb) + "k tmpfs '" + dir +
                             "' && echo READY && exec sleep 3600";
        pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
            if (getppid() != parent)
                _exit(127);
            dup2(out[1], 1);
            execlp("unshare", "unshare", "-rm", "sh", "-c", script.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string seen;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid > 0 && seen.find("READY") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            seen.append(buf, (size_t)n);
        }
        close(out[0]);
        if (seen.find("READY") == std::string::npos) {
            End();
            return false;
        }
        path = "/proc/" + std::to_string(pid) + "/root" + dir;
        return true;
    }
    // Writes a file until no byte more fits.
    void Fill()
    {
        FILE* f = fopen((path + "/fill").c_str(), "wb");
        if (!f)
            return;
        std::vector<char> block(4096, 'x');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
        }
        fclose(f);
    }
    void Empty() { unlink((path + "/fill").c_str()); }
    // Kills the child (its mount goes with it) and reaps it within a limit.
    void End()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
        path.clear();
    }
    ~SmallDisk() { End(); }
};
