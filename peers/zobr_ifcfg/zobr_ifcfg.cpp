// zobr-ifcfg PHYSNET ADDRESS NETMASK LOCKFILE: brings up a virtual interface for ADDRESS and
// prints its name. The stand-in, run as root, adds a veth pair qvvip<N> / qvvip<N>p (the first
// N free in the current network namespace), gives qvvip<N> ADDRESS with the prefix of NETMASK,
// sets it up and prints "qvvip<N>". Test modes from the environment:
//   QV_ZOBR_IFCFG_MODE=silent   prints nothing (a line on standard error), exit 1
//   QV_ZOBR_IFCFG_EXIT=N        exit status N after a successful answer (default 0)
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int run(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        ;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* ip_command()
{
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "Usage: zobr-ifcfg PHYSNET ADDRESS NETMASK LOCKFILE\n");
        return 2;
    }
    const char* mode = getenv("QV_ZOBR_IFCFG_MODE");
    if (mode != nullptr && strcmp(mode, "silent") == 0) {
        fprintf(stderr, "zobr-ifcfg: no interface for %s on %s\n", argv[2], argv[1]);
        return 1;
    }
    struct in_addr addr, mask;
    if (inet_pton(AF_INET, argv[2], &addr) != 1 || inet_pton(AF_INET, argv[3], &mask) != 1) {
        fprintf(stderr, "zobr-ifcfg: %s or %s is no IPv4 address\n", argv[2], argv[3]);
        return 2;
    }
    int prefix = __builtin_popcount(ntohl(mask.s_addr));
    const char* ip = ip_command();
    if (ip == nullptr) {
        fprintf(stderr, "zobr-ifcfg: no ip command\n");
        return 2;
    }
    // Another invocation in the same namespace may take a free name first: the add fails
    // then and the next free name is tried.
    std::string name;
    for (int n = 0; n < 100 && name.empty(); n++) {
        std::string candidate = "qvvip" + std::to_string(n);
        if (if_nametoindex(candidate.c_str()) == 0 &&
            run({ip, "link", "add", candidate, "type", "veth", "peer", "name", candidate + "p"}) == 0)
            name = candidate;
    }
    if (name.empty() || run({ip, "addr", "add", std::string(argv[2]) + "/" + std::to_string(prefix), "dev", name}) != 0 ||
        run({ip, "link", "set", "dev", name, "up"}) != 0) {
        fprintf(stderr, "zobr-ifcfg: cannot bring up an interface for %s\n", argv[2]);
        return 1;
    }
    printf("%s\n", name.c_str());
    fflush(stdout);
    const char* code = getenv("QV_ZOBR_IFCFG_EXIT");
    return code != nullptr ? atoi(code) : 0;
}
