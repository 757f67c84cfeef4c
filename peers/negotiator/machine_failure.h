// Machines that fail while they run steps (machine_failure.cpp).
#ifndef QV_NEGOTIATOR_MACHINE_FAILURE_H
#define QV_NEGOTIATOR_MACHINE_FAILURE_H

#include <string>
#include <vector>

// Sends MachineFailure (2) for step id and machines to schedd: its reply, or -100 when the
// schedd could not be reached. Called without the scheduling lock.
int negotiator_send_machine_failure(const std::string& schedd, const std::string& id,
                                    const std::vector<std::string>& machines);
// Sends MachineFailure for every busy step on a machine that has missed three updates, once
// per step and machine. Called by the scheduler thread without the lock.
void negotiator_check_failed_machines();

#endif
