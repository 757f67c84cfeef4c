// The answer to a Meshvale query aimed at another cluster (150): the Meshvale machine that
// cluster's central manager reported, none when it has no Meshvale system.
#ifndef QVAPI_MESHVALE_RETURN_DATA_H
#define QVAPI_MESHVALE_RETURN_DATA_H

#include <vector>

#include "qvapi/meshvale.h"
#include "qvapi/remote_cmd_parms.h"

enum { QV_SUBTYPE_QMV_RETURN_DATA = 143 };

class QmvReturnData : public ReturnData {
public:
    int sub_type() const override { return QV_SUBTYPE_QMV_RETURN_DATA; }
    int encode(QvStream& s) override;                               // platform
    int decode(QV_Specification code, QvStream& s) override;        // platform

    std::vector<MvMachine> machines;   // at most one
};

#endif
