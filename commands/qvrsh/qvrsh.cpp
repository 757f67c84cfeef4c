// qvrsh: the remote shell of a cluster whose machines are loopback aliases of one host (the
// test and demonstration clusters), named by QV_RSH_COMMAND in place of "/usr/bin/rsh".
//
//   qvrsh <host> -n <command>
//
// Runs /bin/sh -c <command> as "machine" host: QUORV_HOSTNAME=<host>, everything else of the
// environment kept, descriptors 3-255 closed, by execv. It serves only a host that is a plain
// name with a machine stanza in this cluster's administration file (QUORV_CONFIG) whose
// address is an IPv4 loopback address (127.0.0.0/8); anything else is refused with one line
// on standard error and status 1, before anything runs. With QVRSH_LOG set, its arguments
// are first appended to that file as one line (the file made with mode 0600; a link is not
// followed). The status is the shell's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvapi/commands.h"
#include "qvapi/config_reader.h"

namespace {

const char* const MyName = "qvrsh";

[[noreturn]] void refuse(const std::string& why)
{
    fprintf(stderr, "%s: %s\n", MyName, why.c_str());
    exit(1);
}

bool loopback(const char* address)
{
    struct in_addr a;
    return address != nullptr && inet_pton(AF_INET, address, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

void logArguments(int argc, char** argv)
{
    const char* path = getenv("QVRSH_LOG");
    if (path == nullptr || *path == '\0')
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        refuse(std::string("cannot open ") + path + ": " + strerror(errno));
    std::string line;
    for (int i = 1; i < argc; i++)
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    line += "\n";
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    if (n != static_cast<ssize_t>(line.size()))
        refuse(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || strcmp(argv[2], "-n") != 0)
        refuse("Usage: qvrsh <host> -n <command>");
    const char* host = argv[1];
    if (!qv_plain_hostname(host))
        refuse(std::string("\"") + host + "\" is not a host name.");
    ConfigReader& c = ConfigReader::process();
    if (!c.isLoaded())
        c.load();
    if (!c.isLoaded())
        refuse("the configuration (QUORV_CONFIG) cannot be read.");
    const char* address = c.stanzaValue("machine", host, "address", "");
    if (c.findStanza("machine", host) == nullptr || !loopback(address))
        refuse(std::string(host) + " is not a machine of this cluster on a loopback address; qvrsh serves only those.");
    logArguments(argc, argv);
    if (setenv("QUORV_HOSTNAME", host, 1) != 0)
        refuse("cannot set QUORV_HOSTNAME.");
    for (int fd = 3; fd < 256; fd++)
        close(fd);
    char* args[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), argv[3], nullptr};
    execv("/bin/sh", args);
    fprintf(stderr, "%s: cannot run /bin/sh: %s\n", MyName, strerror(errno));
    return 127;
}
