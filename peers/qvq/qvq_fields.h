// Reading the fields qvq prints from the client API's objects.
#ifndef QVQ_FIELDS_H
#define QVQ_FIELDS_H

#include <cstdlib>
#include <string>

#include "qvapi/api.h"

// A text field, "" when the object has none.
inline std::string qvq_text(QV_element* obj, int code)
{
    char* t = nullptr;
    if (qv_get_data(obj, code, &t) != 0 || t == nullptr)
        return std::string();
    std::string s = t;
    free(t);
    return s;
}

// An integer field, dflt when the object has none.
inline int qvq_int(QV_element* obj, int code, int dflt)
{
    int v = dflt;
    return qv_get_data(obj, code, &v) != 0 ? dflt : v;
}

// The names of the step's machines, joined by sep.
inline std::string qvq_machine_names(QV_element* step, const char* sep)
{
    std::string out;
    QV_element* m = nullptr;
    if (qv_get_data(step, QV_StepGetFirstMachine, &m) != 0)
        return out;
    while (m != nullptr) {
        std::string n = qvq_text(m, QV_MachineName);
        if (!n.empty())
            out += (out.empty() ? "" : sep) + n;
        if (qv_get_data(step, QV_StepGetNextMachine, &m) != 0)
            break;
    }
    return out;
}

#endif
