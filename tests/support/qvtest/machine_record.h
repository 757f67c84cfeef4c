// A machine's status record as the central manager sends it in the answer to the machine
// query (32), written in qvpeer's script form, for fake central managers.
#ifndef QVTEST_MACHINE_RECORD_H
#define QVTEST_MACHINE_RECORD_H

#include <sstream>
#include <string>

namespace qvtest {

struct CraftedMachine {
    std::string name;
    std::string startd;      // startd state text
    int tasks;
    double load;
    int jobs;
    int schedd;              // schedd state code
    long long vmem = 0;      // free virtual memory, kilobytes
    int idle = 0;            // keyboard idle seconds
};

// resources: the record's resource part (count and entries).
inline std::string craftedMachineRecord(const CraftedMachine& c, const std::string& resources = "int 0\n")
{
    std::ostringstream s;
    s << "string " << c.name << "\nstring x86_64\nstring Linux6\nint " << c.schedd << "\n";
    if (c.startd.empty())
        s << "string \n";
    else
        s << "string " << c.startd << "\n";
    s << "int " << c.jobs << "\nint 1\nint 0\nint 0\nint 0\nint " << c.tasks << "\ndouble " << c.load << "\nint "
      << c.idle << "\nint64 " << c.vmem << "\nint64 0\nint64 0\nint 1\nint 1\nint 0\nint 2\n" << resources
      << "int 0\n";
    return s.str();
}

}  // namespace qvtest

#endif
