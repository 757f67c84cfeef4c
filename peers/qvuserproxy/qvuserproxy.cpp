// qvuserproxy -i MODE: takes on the identity of the user named by the credential the schedd
// sends first, then handles that user's files in one mode ("-w", "-r", "-rw", "-d"), or
// reparses a job command file ("-p ...", reparse_mode.cpp). Ends when its standard input closes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "proxy.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "qvapi/identity.h"

namespace {

string errno_text(const char* what, int err)
{
    char buf[512];
    std::snprintf(buf, sizeof(buf), "qvuserproxy: %s: errno = %d [%s]\n", what, err, std::strerror(err));
    return string(buf);
}

// The drop to the named user: groups first, then the uid; verified before anything else.
bool become_user(const Credential& cred, string& why)
{
    struct passwd pw;
    char buf[4096];
    const char* name = cred.user_name.data();
    if (name == nullptr || *name == '\0' || getpwnam_qv(name, &pw, buf, sizeof(buf)) != 0) {
        why = string("qvuserproxy: the user \"") + string(name ? name : "") +
              string("\" is not known on this machine.\n");
        return false;
    }
    if (pw.pw_uid == 0) {
        why = string("qvuserproxy: files are not handled for the user root.\n");
        return false;
    }
    int error = 0;
    if (qv_linux_setpcred(static_cast<int>(pw.pw_uid), static_cast<int>(pw.pw_gid), &error, 0) != 0) {
        why = errno_text("cannot take on the identity of the user", error);
        return false;
    }
    if (setuid(0) == 0 || seteuid(0) == 0 || getuid() != pw.pw_uid || geteuid() != pw.pw_uid) {
        why = string("qvuserproxy: the identity switch did not take hold.\n");
        return false;
    }
    clearenv();
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("HOME", pw.pw_dir, 1);
    setenv("USER", pw.pw_name, 1);
    int rc = chdir(pw.pw_dir);
    if (rc != 0)
        rc = chdir("/");
    (void)rc;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Nothing but the three pipes stays open.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (argc != 3 || std::strcmp(argv[1], "-i") != 0) {
        std::fprintf(stderr, "usage: qvuserproxy -i MODE\n");
        return 2;
    }
    const char* mode = argv[2];
    QvStream in(new FileDesc(0));
    QvStream out(new FileDesc(1));
    in.setRouteFlag(0);
    out.setRouteFlag(0);
    ProxyPipes p{&in, &out};

    Credential cred;
    in.decode();
    in.skiprecord();
    Element* e = &cred;
    if (!in.route(e)) {
        std::fprintf(stderr, "qvuserproxy: cannot read the credential.\n");
        return 1;
    }
#ifdef QV_PROXY_DIES_AFTER_CREDENTIAL
    _exit(3);
#endif
    string why;
    bool ready = true;
    const bool reparse = std::strncmp(mode, "-p ", 3) == 0;
    if (!reparse && std::strcmp(mode, "-w") != 0 && std::strcmp(mode, "-r") != 0 &&
               std::strcmp(mode, "-rw") != 0 && std::strcmp(mode, "-d") != 0) {
        why = string("qvuserproxy: unknown mode \"") + string(mode) + string("\".\n");
        ready = false;
    } else {
        ready = become_user(cred, why);
    }
    if (!ready) {
        proxy_decline(p, why);
        return 1;
    }
    if (!proxy_send_flag(p, 1))
        return 1;
    if (reparse)
        return proxy_reparse(p, mode);
    if (std::strcmp(mode, "-w") == 0)
        return proxy_write_files(p);
    if (std::strcmp(mode, "-r") == 0)
        return proxy_read_files(p);
    if (std::strcmp(mode, "-rw") == 0)
        return proxy_copy_files(p);
    return proxy_delete_files(p);
}
