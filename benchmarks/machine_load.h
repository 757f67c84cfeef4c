// A central manager that holds N reported machines, for the benchmarks that list machines
// (qvstatus_scale, gui_refresh).
//
// A cluster of its own: a private munged, an administration file with node1 (the central
// manager, no schedd) and the machines m1 .. mN (startd machines with
// "resources = ConsumableCpus(4) licA(2)", each on a loopback address of its own) and the
// scheduling Quorv_negotiator. The load generator sends one MachineUpdate (202) per machine
// from that machine's address as an authenticated startd (8 threads; run as root: the central
// manager takes daemon updates only from root or the daemon account).
#ifndef QV_BENCH_MACHINE_LOAD_H
#define QV_BENCH_MACHINE_LOAD_H

#include <memory>
#include <string>

#include "bench_common.h"
#include "qvtest/support.h"

namespace qvbench {

class MachineLoad {
public:
    MachineLoad();
    ~MachineLoad();   // stops the central manager (by process id) and removes the tree
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;

    // Starts the central manager with n machines configured and sends their updates (the
    // count of updates answered and failed on standard error). False with *why.
    bool start(int n, std::string* why);
    // QUORV_CONFIG, QUORV_HOSTNAME and MUNGE_SOCKET of node1.
    const Env& env() const { return env_; }
    qvtest::TempTree& tree() { return *tree_; }
    void stop();

private:
    struct Parts;
    std::unique_ptr<Parts> p_;
    std::unique_ptr<qvtest::TempTree> tree_;
    Env env_;
};

}  // namespace qvbench

#endif
