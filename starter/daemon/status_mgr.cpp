// The status manager's state names.
#include "status_mgr.h"

const char* StatusMgr::stateName() const
{
    switch (state) {
    case 0: return "Idle";
    case 1: return "Pending";
    case 2: return "Set Up";
    case 3: return "Running";
    case 4: return "Running Confirmed";
    case 5: return "Suspended";
    case 8: return "Remove Pending";
    case 10: return "Vacate Pending";
    case 11: return "Completed";
    case 12: return "Rejected";
    case 13: return "Removed";
    case 14: return "Failed";
    case 15: return "Vacated";
    case 16: return "Ended";
    case 17: return "Terminated";
    case 18: return "Preempted";
    default: return "Unknown";
    }
}
