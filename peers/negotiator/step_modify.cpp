// JobModify (35) from the central manager: one QvModifyParms record (the modifications and
// the step ids) to the steps' schedd. The schedd answers nothing; the order counts as
// delivered once the record and its end went out.
//
// Log line: "NEGOTIATOR: sent JobModify (35) for step <id> to <schedd>: reply <n>." (1 sent,
// -100 the schedd could not be reached or the record did not go out).
#include "step_modify.h"

#include <cerrno>
#include <cstdlib>

#include "qvapi/base/dprintf.h"
#include "qvapi/modify_parms.h"
#include "qvapi/net_framework.h"
#include "qvapi/thread.h"
#include "schedds.h"
#include "stream.h"

namespace {

bool parse_number(const std::string& text, long long* out, int base)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, base);
    if (errno != 0 || end == nullptr || *end != '\0')
        return false;
    *out = v;
    return true;
}

// One CODE=VALUE into p; false when it does not parse.
bool add_modification(QvModifyParms* p, const std::string& arg)
{
    size_t eq = arg.find('=');
    long long code = 0;
    if (eq == std::string::npos || !parse_number(arg.substr(0, eq), &code, 0) || code < 0 || code > 0x7fffffff)
        return false;
    std::string value = arg.substr(eq + 1);
    int type = qv_modify_value_type(static_cast<int>(code) & ~QV_MODIFY_FLAG_BITS);
    long long v = 0;
    if (type == QV_INT64 || type == QV_INTEGER) {
        if (!parse_number(value, &v, 10))
            return false;
        if (type == QV_INTEGER && (v < -2147483648LL || v > 2147483647LL))
            return false;
        p->add(static_cast<int>(code), type == QV_INT64 ? Element::allocate_int64(v)
                                                        : Element::allocate_int(static_cast<int>(v)));
    } else {
        p->add(static_cast<int>(code), Element::allocate_string(value.c_str()));
    }
    return true;
}

}  // namespace

void negotiator_modify_trigger(const std::string& schedd, const std::vector<std::string>& ids,
                               const std::vector<std::string>& args, int* reply)
{
    static const char* const label = "negotiator_modify_trigger";
    *reply = -2;
    if (args.empty() || ids.empty())
        return;
    QvModifyParms* p = new QvModifyParms();
    p->get_ref(label);
    bool ok = true;
    for (const std::string& a : args)
        ok = ok && add_modification(p, a);
    for (const std::string& id : ids)
        p->step_ids.insert(string(id.c_str()));
    if (!ok) {
        p->rel_ref(label);
        return;
    }
    int sent = -100;
    {
        Thread::ControlYield yield;
        QvConnection conn;
        if (negotiator_connect_schedd(string(schedd.c_str()), conn, 5, 60)) {
            QvStream& s = *conn.stream();
            Element* e = p;
            if (conn.writeHeader(35, negotiator_to_schedd(35)) && s.route(e) && s.endofrecord(TRUE))
                sent = 1;
            negotiator_close_schedd(conn);
        }
    }
    p->rel_ref(label);
    dprintfx(D_ALWAYS, "NEGOTIATOR: sent JobModify (35) for step %s to %s: reply %d.\n", ids[0].c_str(),
             schedd.c_str(), sent);
    *reply = sent == -100 ? -4 : sent;
}
