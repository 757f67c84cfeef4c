// qvpeer's "fs-entry NAME SHARES CPU STAMP": one fair-share record as a fair-share table
// routes it (name, shares, used CPU, time stamp), for the tables that follow a table's entry
// count in SendFairShareData and FairShareOrderCmd.
#include <cstdlib>
#include <sstream>
#include <string>

#include "qvapi/fair_share.h"
#include "qvapi/xdr_stream.h"

int qvpeer_write_fs_entry(QvStream& s, const std::string& arg, std::string& error)
{
    std::istringstream in(arg);
    std::string name, cpuText, rest;
    int shares = 0;
    long long stamp = 0;
    char* end = nullptr;
    double cpu = 0;
    if ((in >> name >> shares >> cpuText >> stamp) && !(in >> rest))
        cpu = strtod(cpuText.c_str(), &end);   // "nan" and "inf" as well
    if (end == nullptr || end == cpuText.c_str() || *end != '\0') {
        error = "fs-entry wants NAME SHARES CPU STAMP";
        return 1;
    }
    FairShareData d(name.c_str(), shares, cpu, stamp);
    s.encode();
    if (!d.route(s)) {
        error = "write failed";
        return 1;
    }
    return 0;
}
