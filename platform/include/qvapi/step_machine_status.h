// qv_get_data(step, QV_StepGetMachineStatus, &obj): the step's status on the machine the
// last QV_StepGetFirstMachine / QV_StepGetNextMachine of that step returned (an object read
// with the Status codes 6101-6111: state, start time, user and system time, largest
// resident size ...), null before the walk or after its end.
#ifndef QVAPI_STEP_MACHINE_STATUS_H
#define QVAPI_STEP_MACHINE_STATUS_H

enum { QV_StepGetMachineStatus = 90405 };

#endif
