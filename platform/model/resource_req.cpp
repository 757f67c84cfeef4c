// Consumable resource requirements: their codec, the list's look-up and the parsers.
#include "qvapi/resource_req.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

#include "record_codec.h"
#include "qvapi/step_parts.h"

namespace {

// Encodes, stores and looks up consumable resource requirements, and parses resource counts and
// three-part dimensions from text. The table kReq ties wire codes to members, and encode, insert,
// decode_field and fetch all work from it. A static object registers the allocator with the
// context factory. Resource names compare without regard to case, in the list's look-up as in the
// parser's duplicate check.
Context* make_req() { return new QvResourceReq(); }

struct RegisterReq {
    RegisterReq() { context_factory()->add_context_allocator(QV_SUBTYPE_RESOURCE_REQ, make_req); }
} registerReq;

const QvField<QvResourceReq> kReq[] = {
    qf<QvResourceReq>(9701, &QvResourceReq::name),
    qf<QvResourceReq>(9702, &QvResourceReq::amount),
    qf<QvResourceReq>(9703, &QvResourceReq::mpl_id),
};

}  // namespace

int QvResourceReq::encode(QvStream& s)
{
    return qv_encode_fields(this, "QvResourceReq", kReq, s, "virtual int QvResourceReq::encode(QvStream&)");
}

int QvResourceReq::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    // A code without a row in kReq leaves the element unstored, so it is discarded here. The
    // result is still 1; 0 means that there was no element.
    if (qv_insert_fields(this, kReq, code, e) < 0)
        Element::discard(e);
    return 1;
}

int QvResourceReq::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kReq, code, s); }
Element* QvResourceReq::fetch(QV_Specification code) { return qv_fetch_fields(this, kReq, code); }

int QvResourceReq::matches(Element* k)
{
    string t;
    return k != nullptr && k->type() == QV_STRING && strcasecmp(k->to_string(t).data(), name.data()) == 0;
}

QvResourceReq* ResourceReqList::find(const string& name)
{
    cursor_t cur = nullptr;
    while (QvResourceReq* r = list.next(cur))
        if (strcasecmp(r->name.data(), name.data()) == 0)
            return r;
    return nullptr;
}

QvResourceReq* ResourceReqList::add(const string& name, long long amount)
{
    QvResourceReq* r = new QvResourceReq(name, amount);
    cursor_t cur = nullptr;
    insert_last(r, cur);
    return r;
}

// Turns "cpu(4) mem(0)" into names cpu and mem, counts 4 and 0, and nothing flags 0 and 1, all at
// matching indexes. A failure anywhere empties all four vectors, so no partial result gets out.
// Blank text succeeds with empty vectors.
int ParseConsumableResourceNameCount(const string& text, int, std::vector<string>& names,
                                     std::vector<long long>& counts, std::vector<int>& duplicate,
                                     std::vector<int>& nothing)
{
    names.clear();
    counts.clear();
    duplicate.clear();
    nothing.clear();
    std::string t = text.data();
    size_t i = 0;
    auto fail = [&]() {
        names.clear();
        counts.clear();
        duplicate.clear();
        nothing.clear();
        return 0;
    };
    for (;;) {
        while (i < t.size() && isspace(static_cast<unsigned char>(t[i])))
            i++;
        if (i >= t.size())
            break;
        size_t open = t.find('(', i);
        if (open == std::string::npos || open == i)
            return fail();
        std::string name = t.substr(i, open - i);
        // The name must touch its bracket: "cpu (4)" fails on the blank.
        for (char c : name)
            if (isspace(static_cast<unsigned char>(c)) || c == ')')
                return fail();
        size_t close = t.find(')', open + 1);
        if (close == std::string::npos)
            return fail();
        std::string count = t.substr(open + 1, close - open - 1);
        size_t a = count.find_first_not_of(" \t");
        size_t b = count.find_last_not_of(" \t");
        if (a == std::string::npos)
            return fail();
        count = count.substr(a, b - a + 1);
        for (char c : count)
            if (!isdigit(static_cast<unsigned char>(c)))
                return fail();
        // Any 18-digit number fits a 64-bit integer, so strtoll cannot overflow below. Leading
        // zeros count as digits here.
        if (count.size() > 18)
            return fail();
        long long v = strtoll(count.c_str(), nullptr, 10);
        // The mark goes on the earlier entries and the newest stays 0: a(1) A(2) a(3) ends with
        // duplicate 1, 1, 0.
        for (size_t k = 0; k < names.size(); k++)
            if (strcasecmp(names[k].data(), name.c_str()) == 0)
                duplicate[k] = 1;
        names.push_back(string(name.c_str()));
        counts.push_back(v);
        duplicate.push_back(0);
        nothing.push_back(v == 0 ? 1 : 0);
        i = close + 1;
    }
    return 1;
}

int parseDimension(const char* text, int dims[3])
{
    if (text == nullptr)
        return 0;
    // Values gather here and reach dims only after the whole text has passed, so a failure leaves
    // dims untouched. "8x4X2" gives 8, 4, 2; "8x4" and "8x4x2x1" fail.
    int got[3] = {0, 0, 0};
    const char* p = text;
    for (int k = 0; k < 3; k++) {
        // strtol would skip leading blanks and take a sign, so a digit is required first.
        if (!isdigit(static_cast<unsigned char>(*p)))
            return 0;
        char* end = nullptr;
        long v = strtol(p, &end, 10);
        if (v <= 0 || v > INT_MAX)
            return 0;
        got[k] = static_cast<int>(v);
        p = end;
        if (k < 2) {
            if (*p != 'x' && *p != 'X')
                return 0;
            p++;
        }
    }
    if (*p != '\0')
        return 0;
    for (int k = 0; k < 3; k++)
        dims[k] = got[k];
    return 1;
}

int i64toi32(long long v)
{
    // Values outside the int range are clamped, not cut: 3000000000 gives 2147483647.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

void Task::addResourceReq(const string& name, long long amount) { resource_reqs.add(name, amount); }
