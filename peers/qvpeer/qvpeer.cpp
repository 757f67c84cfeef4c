// qvpeer: a scriptable transaction peer for tests.
//
//   qvpeer [--kind K] [--name M] [--level N] [--bind ADDR] [--to MACHINE] [--to-kind K]
//          --connect HOST:PORT [SCRIPT]
//   qvpeer [--kind K] [--name M] [--bind ADDR] --unix PATH [SCRIPT]
//   qvpeer [--kind K] [--name M] --listen ADDR:PORT [SCRIPT]
//   qvpeer --capture ADDR:PORT FILE
//   qvpeer [--bind ADDR] --replay FILE --connect HOST:PORT [SCRIPT]
//   qvpeer [--kind K] [--name M] --listen-unix PATH [SCRIPT]
//   qvpeer --tls-cert F --tls-key F --tls-ca F [--kind K] [--name M] [--bind ADDR] [--to M]
//          (--connect-tls HOST:PORT | --listen-tls ADDR:PORT) [SCRIPT]
//   qvpeer --pass-fd PATH [--command N] [--bad-check] [--no-fd] [--short-command] [--pass-file F] [SCRIPT]
//   qvpeer mkjob --owner U --id HOST.N [options] JCF > FILE      (fixtures.cpp)
//   qvpeer mkelem KIND [options]   (an element fixture to standard output)
//   qvpeer movespool --spool DIR --to HOST   (qv_move_spool; move_spool.cpp)
//   qvpeer vip [--kind K] NETWORK OPERATION [ARGS]   (the virtual-address client; vip.cpp)
//   qvpeer relay-tls --listen ... --connect ... [--drop-reply N]   (a TLS relay; relay.cpp)
//
// --level N writes protocol level N in the headers and the credential (default 194).
// --to names the receiving machine and --to-kind the receiving daemon's kind (default 2, the
// schedd); both go into the connection's credential with the port.
// --connect-tls and --listen-tls are the two ends of a TLS connection between clusters with
// the given certificate, key and CA files: the first header carries auth type 2 and no
// credential; --connect-tls checks that the server's certificate names --to (else HOST).
// --capture accepts one connection, writes its first header (kind, level, machine, auth type
// and the credential, not decoded) to FILE ("-": standard output) and ends; --replay sends the headers of the script
// with that identity, the first one with the captured credential.
//
// Send mode (--connect, --unix) runs the script on one connection: "code N" writes a
// transaction header (the first one on a TCP connection carries the MUNGE credential).
// --listen-unix listens on a Unix-domain socket file (mode 0600, owned by the daemon account
// of the configuration) the same way. --pass-fd passes one end of a socket pair to a
// starter's descriptor-passing socket and runs the script on the other end (no headers).
// Listen mode accepts connections as a fake daemon (the framework's dispatcher, with its
// authentication) and answers from the script: each "code N" section is run when a command
// with that code arrives; qvpeer ends when every section has run.
//
// Script lines (SCRIPT is a file, "-" or none: standard input; '#' starts a comment):
//   code N            header of command N (listen mode: the next command must be N)
//   loop-code N       listen mode: a section run for every command N that arrives, zero or
//                     more times, until a command of the next section arrives
//   any-code N        listen mode, only before the first other section: a section run for
//                     every command N that arrives, wherever the script stands
//   int V             write an int
//   string S          write a string (the rest of the line)
//   int64 V, double V write a 64-bit integer (XDR hyper), a double
//   elem-int V        write an integer element
//   elem-file F       write the element of fixture file F (qvpeer mkelem, qvpeer_elements.h)
//   eor               end the record and send it
//   skip              go to the next record
//   expect-int V      read an int and compare
//   expect-string S   read a string and compare
//   expect-elem-int V read an integer element and compare
//   read-int          read an int and print "int V"
//   expect-jobs N     read routed jobs up to an integer element holding their count, N
//   read-job          read one routed job: "job ID", "step ID" per step, "credential yes|no"
//   fs-entry N S C T  write a fair-share record: name N, shares S, used CPU C, time stamp T
//   expect-eor        the record read ends here (nothing more in it); go to the next one
//   expect-eof        the peer closed the connection
//   elem-file F       write the element held in file F (made by qvpeer mkjob)
//   read-status       read a StarterStatus body and print "status ..." lines
//   netfile F         send file F in a record of its own (the library's file frame)
//   recv-file F       receive a file (the library's file frame) into F: "file N bytes"
//   read-elem         read one element and print it (accounting_elements.h)
//   read-machine-statuses  read a machine list element: "machine NAME" and its status's lines
//   close             close the connection (the peer's transaction fails)
//   sleep MS          wait MS milliseconds
// Exit status: 0 the script ran, 1 a mismatch or script error, 2 no connection.
//
// qvpeer spool-job ... and qvpeer spool-reservation ... write records into the spool of a
// stopped schedd (spool_fixtures.cpp).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "command_driver.h"
#include "element.h"
#include "fixtures.h"
#include "listen.h"
#include "net_process.h"
#include "qvpeer_elements.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_file.h"
#include "qvapi/net_framework.h"
#include "qvapi/socket.h"
#include "qvapi/ssl_security.h"
#include "qvapi/thread.h"
#include "stream.h"
#include "capture.h"
#include "accounting_elements.h"

int qvpeer_expect_jobs(QvStream& s, int want, std::string& error);   // jobs.cpp
int qvpeer_read_job(QvStream& s, std::string& error);                 // jobs.cpp
int qvpeer_write_fs_entry(QvStream& s, const std::string& arg, std::string& error);   // fair_share_entry.cpp

namespace {

enum { INTEGER_ELEMENT_TYPE = 29 };

struct Line {
    int number = 0;
    std::string op;
    std::string arg;
};

std::vector<Line> g_script;
std::vector<Line> g_any;   // the leading "any-code" sections
size_t g_pos = 0;
std::mutex g_script_mu;

int fail(const Line& l, const std::string& what)
{
    fprintf(stdout, "qvpeer: line %d (%s %s): %s\n", l.number, l.op.c_str(), l.arg.c_str(),
            what.c_str());
    fflush(stdout);
    return 1;
}

bool parse_script(std::istream& in)
{
    std::string text;
    int n = 0;
    while (std::getline(in, text)) {
        n++;
        size_t hash = text.find('#');
        if (hash != std::string::npos && text.compare(0, 6, "string") != 0 &&
            text.compare(0, 13, "expect-string") != 0)
            text.erase(hash);
        size_t b = text.find_first_not_of(" \t\r");
        if (b == std::string::npos)
            continue;
        text.erase(0, b);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
            text.pop_back();
        Line l;
        l.number = n;
        size_t sp = text.find_first_of(" \t");
        l.op = text.substr(0, sp);
        if (sp != std::string::npos) {
            l.arg = text.substr(sp + 1);
            size_t a = l.arg.find_first_not_of(" \t");
            l.arg = a == std::string::npos ? std::string() : l.arg.substr(a);
        }
        static const char* known[] = {"code", "loop-code", "any-code", "int", "int64", "double", "string", "elem-int", "eor", "skip",
                                      "expect-int", "expect-string", "expect-elem-int",
                                      "read-int", "expect-eof", "sleep", "elem-file",
                                      "read-status", "netfile", "close", "expect-jobs", "read-elem",
                                      "read-machine-statuses", "recv-file", "fs-entry", "expect-eor", "read-job", nullptr};
        bool ok = false;
        for (int i = 0; known[i] != nullptr; i++)
            ok = ok || l.op == known[i];
        if (!ok) {
            fprintf(stderr, "qvpeer: line %d: unknown script line \"%s\"\n", n, text.c_str());
            return false;
        }
        g_script.push_back(l);
    }
    size_t first = 0;
    while (first < g_script.size() && g_script[0].op == "any-code" && g_script[first].op != "code" &&
           g_script[first].op != "loop-code")
        first++;
    g_any.assign(g_script.begin(), g_script.begin() + static_cast<long>(first));
    g_script.erase(g_script.begin(), g_script.begin() + static_cast<long>(first));
    return true;
}

bool to_int(const std::string& s, int& v)
{
    char* end = nullptr;
    errno = 0;
    long x = strtol(s.c_str(), &end, 0);
    if (end == s.c_str() || *end != '\0' || errno != 0)
        return false;
    v = static_cast<int>(x);
    return true;
}

// Runs one script line (other than "code") on s. 0 ok, 1 mismatch or error.
int run_line(QvStream& s, const Line& l)
{
    XDR* x = s.xdr();
    int v = 0;
    if (l.op == "int" || l.op == "elem-int") {
        if (!to_int(l.arg, v))
            return fail(l, "not a number");
        s.encode();
        int type = INTEGER_ELEMENT_TYPE;
        if (l.op == "elem-int" && !xdr_int(x, &type))
            return fail(l, "write failed");
        return xdr_int(x, &v) ? 0 : fail(l, "write failed");
    }
    if (l.op == "int64" || l.op == "double") {
        char* end = nullptr;
        errno = 0;
        long long i = strtoll(l.arg.c_str(), &end, 0);
        bool bad = end == l.arg.c_str() || *end != '\0' || errno != 0;
        double d = 0;
        if (l.op == "double") {
            d = strtod(l.arg.c_str(), &end);
            bad = end == l.arg.c_str() || *end != '\0';
        }
        if (bad)
            return fail(l, "not a number");
        s.encode();
        return (l.op == "double" ? s.route(d) : s.route(i)) ? 0 : fail(l, "write failed");
    }
    if (l.op == "string") {
        s.encode();
        string text(l.arg.c_str());
        return s.route(text) ? 0 : fail(l, "write failed");
    }
    if (l.op == "eor") {
        s.encode();
        return s.endofrecord(TRUE) ? 0 : fail(l, "end of record failed");
    }
    if (l.op == "skip") {
        s.decode();
        return s.skiprecord() ? 0 : fail(l, "skip failed");
    }
    if (l.op == "expect-int" || l.op == "expect-elem-int" || l.op == "read-int") {
        int want = 0;
        if (l.op != "read-int" && !to_int(l.arg, want))
            return fail(l, "not a number");
        s.decode();
        if (l.op == "expect-elem-int") {
            int type = 0;
            if (!xdr_int(x, &type))
                return fail(l, "read failed");
            if (type != INTEGER_ELEMENT_TYPE)
                return fail(l, "element type " + std::to_string(type));
        }
        if (!xdr_int(x, &v))
            return fail(l, "read failed");
        if (l.op == "read-int") {
            fprintf(stdout, "int %d\n", v);
            fflush(stdout);
            return 0;
        }
        return v == want ? 0 : fail(l, "got " + std::to_string(v));
    }
    if (l.op == "expect-string") {
        s.decode();
        string got;
        if (!s.route(got))
            return fail(l, "read failed");
        return l.arg == got.data() ? 0 : fail(l, std::string("got \"") + got.data() + "\"");
    }
    if (l.op == "expect-eor") {
        s.decode();
        int more = 0;
        if (xdr_int(x, &more))
            return fail(l, "the record goes on");
        return s.skiprecord() ? 0 : fail(l, "skip failed");
    }
    if (l.op == "expect-eof") {
        s.decode();
        s.skiprecord();
        int dummy = 0;
        return xdr_int(x, &dummy) ? fail(l, "the connection is still open") : 0;
    }
    if (l.op == "sleep") {
        if (!to_int(l.arg, v) || v < 0)
            return fail(l, "not a number");
        usleep(static_cast<useconds_t>(v) * 1000);
        return 0;
    }
    if (l.op == "elem-file" || l.op == "read-status") {
        std::string error;
        int rc = l.op == "elem-file" ? qvpeer_write_element_file(s, l.arg, error)
                                     : qvpeer_read_status(s, error);
        return rc == 0 ? 0 : fail(l, error);
    }
    if (l.op == "close") {
        s.close_descriptor();
        return 0;
    }
    if (l.op == "expect-jobs") {
        std::string error;
        if (!to_int(l.arg, v))
            return fail(l, "not a number");
        return qvpeer_expect_jobs(s, v, error) == 0 ? 0 : fail(l, error);
    }
    if (l.op == "read-job") {
        std::string error;
        return qvpeer_read_job(s, error) == 0 ? 0 : fail(l, error);
    }
    if (l.op == "read-elem" || l.op == "read-machine-statuses" || l.op == "recv-file") {
        std::string error;
        int rc = l.op == "read-elem"               ? qvpeer_read_elem(s, error)
                 : l.op == "read-machine-statuses" ? qvpeer_read_machine_statuses(s, error)
                                                   : qvpeer_recv_file(s, l.arg, error);
        return rc == 0 ? 0 : fail(l, error);
    }
    if (l.op == "fs-entry") {
        std::string error;
        return qvpeer_write_fs_entry(s, l.arg, error) == 0 ? 0 : fail(l, error);
    }
    if (l.op == "netfile") {
        s.encode();
        return NetFile::send_file(s, l.arg.c_str()) >= 0 ? 0 : fail(l, "cannot send the file");
    }
    return fail(l, "unexpected line");
}

// ---- listen mode ----

int run_section(QvStream& s, Machine*, void*);

struct ListenArgs;
void accept_body(void* a1, void*);
void accept_unix_body(void* a1, void*);

class PeerProcess : public QvNetProcess {
public:
    PeerProcess() : QvNetProcess(1) {}
    ListenArgs* listen_args = nullptr;
    InetListenInfo* tls_info = nullptr;
    std::string listen_at;
    std::string listen_unix;
    const char* myName() override { return "qvpeer"; }
    void initialize(int argc, char** argv) override
    {
        QvNetProcess::initialize(argc, argv);
        for (int code = 1; code < QV_COMMAND_TABLE_SIZE; code++)
            registerCommand(code, "script", run_section);
    }
    void set_sigs() override {}
    // Log lines (refusals, the commands that arrive, code 0) go to standard output.
    void init_log() override
    {
        Printer::setDefPrinter(new QvPrinter(new QvStreamSink(stdout, "stdout"), D_ALWAYS | D_DAEMON | D_STREAM));
    }
    void init_queues() override {}
    // The listener starts once the configuration (the machines) is read.
    void startThreads() override
    {
        fprintf(stdout, "listening on %s\n", listen_at.c_str());
        fflush(stdout);
        if (tls_info != nullptr) {
            startStreamConnectionThread(tls_info);
            return;
        }
        char tname[] = "qvpeer accept";
        Thread::start(ThreadAttrs::defaults(), listen_unix.empty() ? accept_body : accept_unix_body,
                      listen_args, nullptr, 0, tname);
    }
};

PeerProcess* g_process = nullptr;
int g_result = 0;
std::atomic<bool> g_done{false};

// Runs the next section of the script for the command that arrived.
int run_section(QvStream& s, Machine*, void*)
{
    std::lock_guard<std::mutex> lock(g_script_mu);
    int code = static_cast<int>(s.routeFlag() & 0x00FFFFFF);
    for (size_t i = 0; i < g_any.size(); i++) {
        int any = 0;
        if (g_any[i].op != "any-code" || !to_int(g_any[i].arg, any) || any != code)
            continue;
        for (size_t k = i + 1; k < g_any.size() && g_any[k].op != "any-code"; k++) {
            if (run_line(s, g_any[k]) != 0) {
                g_result = 1;
                g_process->shutdown(1);
                s.close_descriptor();
                return 0;
            }
        }
        return 1;
    }
    // A loop section runs for its own code and is left for any other.
    while (g_pos < g_script.size() && g_script[g_pos].op == "loop-code") {
        int loop = 0;
        to_int(g_script[g_pos].arg, loop);
        size_t end = g_pos + 1;
        while (end < g_script.size() && g_script[end].op != "code" && g_script[end].op != "loop-code")
            end++;
        if (loop == code) {
            fprintf(stdout, "command %d\n", code);
            fflush(stdout);
            for (size_t i = g_pos + 1; i < end; i++) {
                if (run_line(s, g_script[i]) != 0) {
                    g_result = 1;
                    g_process->shutdown(1);
                    s.close_descriptor();
                    return 0;
                }
            }
            return 1;
        }
        g_pos = end;
    }
    if (g_pos >= g_script.size() || g_script[g_pos].op != "code") {
        fprintf(stdout, "qvpeer: unexpected command %d\n", code);
        fflush(stdout);
        g_result = 1;
        g_process->shutdown(1);
        s.close_descriptor();
        return 0;
    }
    int want = 0;
    to_int(g_script[g_pos].arg, want);
    if (want != code) {
        fail(g_script[g_pos], "command " + std::to_string(code) + " arrived");
        g_result = 1;
        g_process->shutdown(1);
        s.close_descriptor();
        return 0;
    }
    fprintf(stdout, "command %d\n", code);
    fflush(stdout);
    g_pos++;
    while (g_pos < g_script.size() && g_script[g_pos].op != "code" && g_script[g_pos].op != "loop-code") {
        if (run_line(s, g_script[g_pos]) != 0) {
            g_result = 1;
            g_process->shutdown(1);
            s.close_descriptor();
            return 0;
        }
        g_pos++;
    }
    if (g_pos >= g_script.size())
        g_done = true;   // ends when this connection ends (end of transmission or close)
    return 1;
}

struct ListenArgs {
    InetSocket* sock;
    InetListenInfo* info;
};

// --listen-unix: the socket file belongs to the daemon account, as a startd's does.
void accept_unix_body(void*, void*)
{
    UnixListenInfo info;
    info.path = g_process->listen_unix.c_str();
    UnixSocket sock;
    if (sock.listen(g_process->listen_unix.c_str(), 0600, GyrfalUid, GyrfalGid) != 0) {
        fprintf(stdout, "qvpeer: cannot listen on %s: %s\n", g_process->listen_unix.c_str(),
                strerror(errno));
        fflush(stdout);
        g_result = 2;
        g_process->shutdown(2);
        return;
    }
    fprintf(stdout, "ready\n");
    fflush(stdout);
    while (!g_process->isShuttingDown()) {
        FileDesc* conn = sock.accept(1);
        if (conn != nullptr)
            qv_serve_connection(g_process, conn, &info, PEER_TRANSPORT_UNIX);
        if (g_done)
            g_process->shutdown(g_result);
    }
}

void accept_body(void* a1, void*)
{
    ListenArgs* args = static_cast<ListenArgs*>(a1);
    while (!g_process->isShuttingDown()) {
        FileDesc* conn = args->sock->accept(1);
        if (conn != nullptr)
            qv_serve_connection(g_process, conn, args->info, PEER_TRANSPORT_TCP);
        if (g_done)
            g_process->shutdown(g_result);
    }
}

bool split_host_port(const std::string& hp, std::string& host, int& port)
{
    size_t c = hp.rfind(':');
    if (c == std::string::npos)
        return false;
    host = hp.substr(0, c);
    return to_int(hp.substr(c + 1), port) && port > 0;
}

void usage()
{
    fprintf(stderr,
            "Usage: qvpeer [--kind K] [--name M] [--level N] [--bind ADDR] [--to MACHINE] [--to-kind K]\n"
            "              (--connect HOST:PORT | --unix PATH | --listen ADDR:PORT |\n"
            "               --listen-unix PATH | --pass-fd PATH [pass options]) [SCRIPT]\n"
            "       qvpeer --capture ADDR:PORT FILE\n"
            "       qvpeer [--bind ADDR] --replay FILE --connect HOST:PORT [SCRIPT]\n"
            "       qvpeer mkjob --owner U --id HOST.N [options] JCF\n"
            "       qvpeer mkckpt (order|event) [options]\n");
}

}  // namespace

int qvpeer_spool_command(int argc, char** argv);
int qvpeer_mkckpt(int argc, char** argv);   // ckpt_elements.cpp
int qvpeer_move_spool(int argc, char** argv);   // move_spool.cpp
int qvpeer_vip(int argc, char** argv);          // vip.cpp
int qvpeer_relay_tls(int argc, char** argv);    // relay.cpp

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string(argv[1]) == "mkjob")
        return qvpeer_mkjob(argc - 2, argv + 2);
    if (argc > 1 && strcmp(argv[1], "mkelem") == 0)
        return qvpeer_mkelem(argc - 1, argv + 1);
    if (argc > 1 && strcmp(argv[1], "mkckpt") == 0)
        return qvpeer_mkckpt(argc - 2, argv + 2);
    if (argc > 1 && strcmp(argv[1], "movespool") == 0)
        return qvpeer_move_spool(argc - 2, argv + 2);
    if (argc > 1 && strcmp(argv[1], "vip") == 0)
        return qvpeer_vip(argc - 2, argv + 2);
    if (argc > 1 && strcmp(argv[1], "relay-tls") == 0)
        return qvpeer_relay_tls(argc - 2, argv + 2);
    int fixture = qvpeer_spool_command(argc, argv);
    if (fixture >= 0)
        return fixture;
    int kind = 1;
    int level = 194;
    int toKind = PEER_KIND_SCHEDD;
    std::string name, bind, to, connect, unixPath, listenAt, listenUnix, passFd, scriptFile,
        captureAt, captureFile, replayFile, tlsCert, tlsKey, tlsCa, connectTls, listenTls;
    PassFdOptions pass;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--kind" && next(v)) {
            if (!to_int(v, kind)) {
                usage();
                return 1;
            }
        } else if (a == "--level" && next(v)) {
            if (!to_int(v, level)) {
                usage();
                return 1;
            }
        } else if (a == "--name" && next(v)) {
            name = v;
        } else if (a == "--bind" && next(v)) {
            bind = v;
        } else if (a == "--to" && next(v)) {
            to = v;
        } else if (a == "--to-kind" && next(v)) {
            if (!to_int(v, toKind)) {
                usage();
                return 1;
            }
        } else if (a == "--capture" && next(v) && next(captureFile)) {
            captureAt = v;
        } else if (a == "--replay" && next(v)) {
            replayFile = v;
        } else if (a == "--connect" && next(v)) {
            connect = v;
        } else if (a == "--connect-tls" && next(v)) {
            connect = v;
            connectTls = v;
        } else if (a == "--listen-tls" && next(v)) {
            listenAt = v;
            listenTls = v;
        } else if (a == "--tls-cert" && next(v)) {
            tlsCert = v;
        } else if (a == "--tls-key" && next(v)) {
            tlsKey = v;
        } else if (a == "--tls-ca" && next(v)) {
            tlsCa = v;
        } else if (a == "--unix" && next(v)) {
            unixPath = v;
        } else if (a == "--listen" && next(v)) {
            listenAt = v;
        } else if (a == "--listen-unix" && next(v)) {
            listenUnix = v;
        } else if (a == "--pass-fd" && next(v)) {
            passFd = v;
        } else if (a == "--command" && next(v)) {
            if (!to_int(v, pass.command)) {
                usage();
                return 1;
            }
        } else if (a == "--bad-check") {
            pass.badCheck = true;
        } else if (a == "--no-fd") {
            pass.noDescriptor = true;
        } else if (a == "--pass-file" && next(v)) {
            pass.file = v;
        } else if (a == "--short-command") {
            pass.shortCommand = true;
        } else if (!a.empty() && a[0] != '-') {
            scriptFile = a;
        } else if (a == "-") {
            scriptFile = "";
        } else {
            usage();
            return 1;
        }
    }
    dprintf_set_command("qvpeer");
    if (!captureAt.empty()) {
        std::string host;
        int port = 0;
        if (!split_host_port(captureAt, host, port)) {
            usage();
            return 1;
        }
        return qvpeer_capture(host.c_str(), port, captureFile, 60);
    }
    if (connect.empty() + unixPath.empty() + listenAt.empty() + listenUnix.empty() +
            passFd.empty() != 4) {
        usage();
        return 1;
    }
    bool parsed;
    if (scriptFile.empty()) {
        parsed = parse_script(std::cin);
    } else {
        std::ifstream in(scriptFile);
        if (!in) {
            fprintf(stderr, "qvpeer: cannot open %s\n", scriptFile.c_str());
            return 1;
        }
        parsed = parse_script(in);
    }
    if (!parsed)
        return 1;

    // The configuration, when there is one, names the machines and their addresses.
    if (getenv("QUORV_CONFIG") != nullptr && ConfigReader::process().load()) {
        ConfigReader& c = ConfigReader::process();
        for (const string& n : c.stanzaNames("machine")) {
            const ConfigStanza* st = c.findStanza("machine", n.data());
            if (st != nullptr)
                qv_names_register(n.data(), st->own("address"), st->own("alias"));
        }
    }

    if (!connectTls.empty() || !listenTls.empty()) {
        SslSecurity* ssl = new SslSecurity();
        if (ssl->initializeSsl(tlsCert.c_str(), tlsKey.c_str(), tlsCa.c_str()) != 0) {
            fprintf(stdout, "qvpeer: %s\n", ssl->error().data());
            delete ssl;
            return 2;
        }
        SslSecurity::setProcess(ssl);
    }

    QvSenderIdentity id;
    id.kind = kind;
    id.machine = name.empty() ? string(qv_local_hostname()) : string(name.c_str());
    id.source_addr = bind.c_str();
    id.level = level;
    qv_set_sender_identity(id);

    if (!passFd.empty()) {
        int own = -1;
        std::string error;
        if (qvpeer_pass_fd(passFd, pass, &own, error) != 0) {
            fprintf(stdout, "qvpeer: %s\n", error.c_str());
            return 2;
        }
        if (own < 0) {
            fprintf(stdout, "qvpeer: done\n");
            return 0;
        }
        QvStream s(new FileDesc(own), QV_SOCKET_UNIX);
        s.timeout_interval(30);
        for (const Line& l : g_script)
            if (l.op == "code" || run_line(s, l) != 0)
                return l.op == "code" ? fail(l, "no headers on a passed connection") : 1;
        fprintf(stdout, "qvpeer: done\n");
        return 0;
    }

    if (!listenUnix.empty()) {
        if (!name.empty())
            setenv("QUORV_HOSTNAME", name.c_str(), 1);
        PeerProcess process;
        g_process = &process;
        process.process_kind = kind;
        process.listen_unix = listenUnix;
        process.listen_at = listenUnix;
        char* pargv[] = {const_cast<char*>("qvpeer"), nullptr};
        int rc = process.main(1, pargv);
        fflush(stdout);
        _exit(rc != 0 ? rc : g_result);
    }

    if (!listenAt.empty()) {
        std::string host;
        int port = 0;
        if (!split_host_port(listenAt, host, port)) {
            usage();
            return 1;
        }
        if (!name.empty())
            setenv("QUORV_HOSTNAME", name.c_str(), 1);
        PeerProcess process;
        g_process = &process;
        process.process_kind = kind;
        // The framework reads the configuration and fills the command table; every code
        // runs the next script section.
        InetSocket* tlsSock = nullptr;
        InetSocket plain;
        InetSocket& sock = listenTls.empty() ? plain : *(tlsSock = new InetSocket());
        if (sock.listen(port, host.c_str()) != 0) {
            fprintf(stderr, "qvpeer: cannot listen on %s: %s\n", listenAt.c_str(), strerror(errno));
            return 2;
        }
        InetListenInfo info;
        info.port = port;
        if (tlsSock != nullptr) {
            info.socket = tlsSock;   // the framework's TLS listener serves it
            info.socket_type = QV_SOCKET_SSL;
            process.tls_info = &info;
        }
        ListenArgs args{&sock, &info};
        char* pargv[] = {const_cast<char*>("qvpeer"), nullptr};
        process.listen_args = &args;
        process.listen_at = listenAt;
        int rc = process.main(1, pargv);
        fflush(stdout);
        _exit(rc != 0 ? rc : g_result);
    }

    if (!replayFile.empty()) {
        CapturedHeader cap;
        std::string host;
        int port = 0;
        if (connect.empty() || !split_host_port(connect, host, port) ||
            !qvpeer_load_capture(replayFile, cap)) {
            usage();
            return 1;
        }
        FileDesc* fd = InetSocket::connect(host.c_str(), port, 5, bind.empty() ? nullptr : bind.c_str());
        if (fd == nullptr) {
            fprintf(stdout, "qvpeer: cannot connect to %s: %s\n", connect.c_str(), strerror(errno));
            return 2;
        }
        QvStream s(fd, QV_SOCKET_STREAM);
        s.timeout_interval(30);
        bool first = true;
        for (const Line& l : g_script) {
            if (l.op == "code") {
                int code = 0;
                if (!to_int(l.arg, code))
                    return fail(l, "not a number");
                unsigned int flag = (static_cast<unsigned int>(cap.kind) << 28) |
                                    (static_cast<unsigned int>(code) & 0x00FFFFFFu);
                if (!qvpeer_write_captured_header(s, cap, first, code, flag))
                    return fail(l, "header write failed");
                first = false;
                continue;
            }
            if (run_line(s, l) != 0)
                return 1;
        }
        fprintf(stdout, "qvpeer: done\n");
        return 0;
    }

    QvConnection conn;
    int ok;
    if (!connect.empty()) {
        std::string host;
        int port = 0;
        if (!split_host_port(connect, host, port)) {
            usage();
            return 1;
        }
        string official, address;
        qv_names_resolve(host.c_str(), official, address);
        std::string dest = address.empty() ? host : std::string(address.data());
        string receiver = to.empty() ? string(host.c_str()) : string(to.c_str());
        if (!connectTls.empty())
            ok = conn.connectTls(dest.c_str(), port, QvReceiver{receiver, toKind}, 5, id);
        else
            ok = conn.connectTcp(dest.c_str(), port, QvReceiver{receiver, toKind}, 5, id);
    } else {
        ok = conn.connectUnix(unixPath.c_str(), 5, id);
    }
    if (!ok) {
        fprintf(stdout, "qvpeer: %s\n", conn.error().data());
        return 2;
    }
    QvStream& s = *conn.stream();
    s.timeout_interval(30);
    for (const Line& l : g_script) {
        if (l.op == "code") {
            int code = 0;
            if (!to_int(l.arg, code))
                return fail(l, "not a number");
            unsigned int flag = (static_cast<unsigned int>(kind) << 28) |
                                (static_cast<unsigned int>(code) & 0x00FFFFFFu);
            if (!conn.writeHeader(code, flag))
                return fail(l, "header write failed");
            continue;
        }
        if (run_line(s, l) != 0)
            return 1;
    }
    fprintf(stdout, "qvpeer: done\n");
    return 0;
}
