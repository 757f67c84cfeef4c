// The startd's own data in its MachineUpdate (202): architecture, operating system, free
// swap, custom metric, load average, processors, memory and free disk.
#ifndef QV_STARTD_MACHINE_REPORT_H
#define QV_STARTD_MACHINE_REPORT_H

class NetStream;

// Writes int 2 and the report after the machine name. 1, or 0 when the write failed.
int startd_route_report(NetStream& s);

#endif
