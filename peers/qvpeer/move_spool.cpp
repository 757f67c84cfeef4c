// qvpeer movespool --spool DIR --to HOST: qv_move_spool from the command line.
//
// Prints one line per job, "<job id> <rc> <text>" (the text of its result record, its
// newline dropped), and exits 0 when every job was transferred, 1 when some were not, 2 for
// a usage error or a move that could not start (the reason on standard error).
#include <cstdio>
#include <cstring>
#include <string>

#include "qvapi/base/qv_error.h"
#include "qvapi/base/string.h"
#include "qvapi/move_spool.h"

namespace {

void print_result(char* job, int status, void** error)
{
    QvError* e = error != nullptr ? static_cast<QvError*>(*error) : nullptr;
    string text;
    if (e != nullptr)
        e->explain(text);
    std::string t = text.data();
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    printf("%s %d %s\n", job, status, t.c_str());
    fflush(stdout);
    delete e;
    if (error != nullptr)
        *error = nullptr;
}

}  // namespace

int qvpeer_move_spool(int argc, char** argv)
{
    const char* spool = nullptr;
    const char* to = nullptr;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--spool") == 0 && i + 1 < argc)
            spool = argv[++i];
        else if (strcmp(argv[i], "--to") == 0 && i + 1 < argc)
            to = argv[++i];
        else
            spool = to = nullptr, i = argc;
    }
    if (spool == nullptr || to == nullptr) {
        fprintf(stderr, "Usage: qvpeer movespool --spool DIR --to HOST\n");
        return 2;
    }
    char* hosts[] = {const_cast<char*>(to), nullptr};
    QvMoveSpoolRecord rec{hosts, const_cast<char*>(spool), 0};
    void* records[] = {&rec, nullptr};
    QvError* error = nullptr;
    int rc = qv_move_spool(QV_MOVE_SPOOL_VERSION, records, print_result, &error);
    if (rc != 0) {
        string why;
        if (error != nullptr)
            error->explain(why);
        fprintf(stderr, "qvpeer: %s", why.data());
        delete error;
        return rc == QV_MOVE_SPOOL_NOT_ALL ? 1 : 2;
    }
    return 0;
}
