// A job for another cluster ("cluster_list"): its cluster information, and the listener at
// which the schedds of this cluster report its way to the other cluster.
#ifndef QVSUBMIT_REMOTE_SUBMIT_H
#define QVSUBMIT_REMOTE_SUBMIT_H

#include <memory>
#include <string>

class Job;
struct JcfJob;

// Gives job its cluster information when the file names a cluster_list: 1 it did, 0 the job
// is a local one (also without a multicluster configuration, with a note), -1 the list cannot
// be served (error says why).
int qvsubmit_cluster_info(Job& job, const JcfJob& jcf, std::string& error);

class RemoteSubmitListener {
public:
    RemoteSubmitListener();
    ~RemoteSubmitListener();
    RemoteSubmitListener(const RemoteSubmitListener&) = delete;
    RemoteSubmitListener& operator=(const RemoteSubmitListener&) = delete;

    // Listens on this machine's address: its port, or 0 (error says why).
    int open(std::string& error);
    // The job whose answers are taken; answers for any other job are dropped.
    void expect(const std::string& jobId);
    // Prints every message as it arrives until the final one: 0 when it reports success, 1
    // when it reports a failure, 2 when none came within seconds.
    int waitFinal(int seconds);

private:
    struct State;
    std::unique_ptr<State> st_;
};

// The wait for the final answer: QV_SUBMIT_WAIT seconds when set to a positive number, else 600.
int qvsubmit_wait_seconds();

#endif
