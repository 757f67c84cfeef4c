// The answers a schedd sends to a waiting qvsubmit about a job submitted to another cluster:
// ReturnData with the id of the job it belongs to, so that the command takes only its own.
#ifndef QVAPI_SUBMIT_RETURN_H
#define QVAPI_SUBMIT_RETURN_H

#include "qvapi/remote_cmd_parms.h"

enum { QV_SUBTYPE_SUBMIT_RETURN_DATA = 148 };

class SubmitReturnData : public ReturnData {
public:
    SubmitReturnData() {}
    ~SubmitReturnData() override {}
    int sub_type() const override { return QV_SUBTYPE_SUBMIT_RETURN_DATA; }
    int encode(QvStream& s) override;                               // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;

    string job_id;   // 14801
};

#endif
