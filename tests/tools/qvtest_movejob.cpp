// The tests' job-move client: qvtest_movejob JOB CLUSTER moves the job through qv_move_job,
// prints the library's report on standard error and "rc N" on standard output.
#include <cstdio>

#include "qvapi/api.h"
#include "qvapi/move_job.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "Usage: qvtest_movejob JOB CLUSTER\n");
        return 2;
    }
    QvMoveJobRecord r = {argv[2], argv[1]};
    void* list[] = {&r, nullptr};
    QvError* error = nullptr;
    int rc = qv_move_job(QV_MOVE_JOB_VERSION, &error, list);
    qv_error(&error, 1);
    printf("rc %d\n", rc);
    return rc == 0 ? 0 : 1;
}
