// The schedd keeps its fair-share table until the process ends; a unit test that made a
// daemon gives it back. The table's destructor is not virtual by design, and the object is
// exactly that class.
#ifndef QVTEST_FAIR_SHARE_RELEASE_H
#define QVTEST_FAIR_SHARE_RELEASE_H

#include "fair_share_hashtable.h"

namespace qvtest {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
inline void releaseFairShareTable(FairShareHashtable* t)
{
    delete t;
}
#pragma GCC diagnostic pop

}  // namespace qvtest

#endif
